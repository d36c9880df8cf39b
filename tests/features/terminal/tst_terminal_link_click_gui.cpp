// Clicking a link the shell printed, on a real X server: the desktop's opener gets the address as
// its one argument. A recording xdg-open stands first on PATH.
#include "service_required.h"
#include "terminal_fixture.h"
#include "test_env.h"

#include "ui/theme.h"
#include "ui/toast.h"

#include <QApplication>
#include <QFile>

using namespace kv;
using namespace kv::test;

// One test runs a held press, a moved press and a quick click in turn against the same link. main
// fills the public members before qExec, because it picks the display and creates the recording
// file.
class TestTerminalLinkClick : public QObject {
    Q_OBJECT
public:
    bool m_realDisplay = false;
    QString m_record;
    TempDir *m_dir = nullptr;

    // A file that does not exist yet reads as empty, the same as an opener that was not called, so
    // the test can poll this.
    [[nodiscard]] QString recorded() const
    {
        QFile f(m_record);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private Q_SLOTS:
    void quickClickOpensHeldOrMovedDoesNot()
    {
        KV_REQUIRE_SERVICE(m_realDisplay, "xvfb", "needs an X server (KV_XVFB_DISPLAY)");
        applyKvTheme(kvThemeData(Brightness::Dark));
        ShellFixture fixture;
        const QString id = fixture.addConversation(fixture.addProfile(QStringLiteral("S"), QStringLiteral("m"), 0));
        fixture.open(id);
        ChatScreen screen(id);
        screen.resize(900, 700);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        terminalPaneProvider.notifier().toggle(id);
        TerminalPaneView *pane = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((pane = screen.terminalPane()) && pane->session(), kShellWait);
        TerminalView *view = pane->terminalView();
        QVERIFY(waitForPrompt(*pane->session()));
        qint64 now = 1000;
        // The view takes its time from this lambda, so a press lasts exactly as long as the test
        // adds to now, however slow the machine.
        view->clock = [&now] { return now; };

        // The typed line shows Serving-$((4*2)), so Serving-8 can come only from the command's
        // output.
        typeCommand(view, QStringLiteral("echo Serving-$((4*2)) on localhost:8080"));
        QTRY_VERIFY_WITH_TIMEOUT(lineOf(*pane->session(), QStringLiteral("Serving-8")) >= 0, kShellWait);
        const int line = lineOf(*pane->session(), QStringLiteral("Serving-8"));
        // In "Serving-8 on localhost:8080" the address starts at column 13, so column 15 lies
        // inside the link.
        const QPoint onLink = view->pointOf({line, 15}).toPoint();
        QWidget *surface = view->viewport();

        // Held for 500 ms: no click.
        QTest::mousePress(surface, Qt::LeftButton, {}, onLink);
        now += 500;
        QTest::mouseRelease(surface, Qt::LeftButton, {}, onLink);
        QVERIFY(!currentToast());
        // Moved 5 px: a drag, not a click.
        now += 1000;
        QTest::mousePress(surface, Qt::LeftButton, {}, onLink);
        QTest::mouseMove(surface, onLink + QPoint(5, 0));
        QTest::mouseRelease(surface, Qt::LeftButton, {}, onLink + QPoint(5, 0));
        QVERIFY(!currentToast());

        now += 1000;
        QTest::mousePress(surface, Qt::LeftButton, {}, onLink);
        now += 100;
        QTest::mouseRelease(surface, Qt::LeftButton, {}, onLink);
        QWidget *toast = currentToast();
        QVERIFY(toast);
        QCOMPARE(static_cast<ToastCard *>(toast)->message(), QStringLiteral("Opening http://localhost:8080"));
        // Only the quick click reached the opener, with the link as its one argument.
        QTRY_COMPARE_WITH_TIMEOUT(recorded(), QStringLiteral("[http://localhost:8080]\n"), 15000);
        terminalRegistryProvider.notifier().close(id);
    }
};

// The platform and display must be in the environment before QApplication is constructed, so this
// test has its own main.
int main(int argc, char **argv)
{
    kv::test::isolateHome();
    TempDir dir;
    prepareShellHome(dir);
    // The opener records each call's arguments, one bracketed argument per call.
    const QString bin = dir.mkdir(QStringLiteral("bin"));
    const QString record = dir.filePath(QStringLiteral("opened.txt"));
    // printf repeats its format for each argument: one argument gives [a], two would give [a][b],
    // and echo then ends the line for that call.
    const QString opener = dir.write(QStringLiteral("bin/xdg-open"),
                                     QStringLiteral("#!/bin/sh\nprintf '[%s]' \"$@\" >> '%1'\necho >> '%1'\n").arg(record).toUtf8());
    // A PATH lookup passes over a file without the execute bit.
    QFile::setPermissions(opener, QFile::permissions(opener) | QFileDevice::ExeOwner);
    qputenv("PATH", (bin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());
    // With both unset, neither variable can name another browser to start instead.
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    const QByteArray display = qgetenv("KV_XVFB_DISPLAY");
    // Without a display the platform is left alone and m_realDisplay stays false, which the test
    // checks before it opens a window.
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    QApplication app(argc, argv);
    TestTerminalLinkClick test;
    test.m_realDisplay = !display.isEmpty();
    test.m_record = record;
    test.m_dir = &dir;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_terminal_link_click_gui.moc"
