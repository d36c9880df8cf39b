#include "data_folder.h"
#include "drop_service.h"
#include "file_dialog_service.h"
#include "host_startup.h"
#include "main_window.h"
#include "screenshots.h"
#include "secure_storage_service.h"
#include "service_required.h"
#include "test_env.h"

#include "core/platform/app_exit.h"
#include "core/platform/method_channel.h"
#include "core/state/app_providers.h"
#include "drain_events.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

using namespace kv;

class TestMainWindow : public QObject {
    Q_OBJECT
public:
    bool m_realDisplay = false;

private:
    void requireDisplay()
    {
        KV_REQUIRE_SERVICE(m_realDisplay, "xvfb", "needs an X server (KV_XVFB_DISPLAY)");
    }

    // What the X server shows, for a person to look at; the ring checks beside each call assert it.
    static void saveScreenshot(const QString &name)
    {
        QGuiApplication::primaryScreen()->grabWindow(0).save(kv::test::screenshotDir() + QLatin1Char('/') + name);
    }

    // The share of the window's own picture that the screen shows at the window's place.
    static double shownOnScreen(QWidget &window, QImage *screen)
    {
        *screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint at = window.mapToGlobal(QPoint(0, 0));
        int same = 0;
        int looked = 0;
        for (int y = 0; y < own.height(); y += 7) {
            for (int x = 0; x < own.width(); x += 7) {
                ++looked;
                const QPoint p = at + QPoint(x, y);
                same += screen->rect().contains(p) && screen->pixel(p) == own.pixel(x, y) ? 1 : 0;
            }
        }
        return looked ? double(same) / looked : 0.0;
    }

private Q_SLOTS:
    void servicesComeBeforeTheChannel()
    {
        MethodChannel &channel = MethodChannel::named(QString::fromLatin1(kNativeChannelName));
        channel.setMethodCallHandler({});
        host::MainWindow window;
        host::registerHostServices(window);
        QVERIFY(channel.hasHandler());
        const QObjectList children = window.children();
        const auto indexOf = [&](const char *name) {
            for (int i = 0; i < children.size(); ++i) {
                if (children.at(i)->objectName() == QLatin1String(name))
                    return i;
            }
            return -1;
        };
        QVERIFY(indexOf("kvDropService") >= 0);
        QVERIFY(indexOf("kvDropService") < indexOf("kvFileDialogService"));
        QVERIFY(indexOf("kvFileDialogService") < indexOf("kvSecureStorageService"));
        QVERIFY(window.acceptDrops());
    }

    void dropForwardsLocalFiles()
    {
        host::MainWindow window;
        host::registerHostServices(window);
        auto *drop = window.findChild<host::DropService *>(QStringLiteral("kvDropService"));
        QVERIFY(drop);
        QSignalSpy entered(drop, &host::DropService::entered);
        QSignalSpy dropped(drop, &host::DropService::dropped);

        // The toolkit delivers a drop only to the widget that accepted the drag's entry.
        QMimeData text;
        text.setText(QStringLiteral("words"));
        QDragEnterEvent textEnter(QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &textEnter);
        QVERIFY(!textEnter.isAccepted());
        QCOMPARE(entered.size(), 0);

        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl(QStringLiteral("https://x.test/"))});
        QDragEnterEvent enter(QPoint(5, 6), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(entered.size(), 1);
        QDropEvent fileDrop(QPointF(10, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &fileDrop);
        QCOMPARE(dropped.size(), 1);
        QVERIFY(fileDrop.isAccepted());
        QCOMPARE(dropped.first().at(0).toStringList(), QStringList{QStringLiteral("/tmp/a.txt")});
        QCOMPARE(dropped.first().at(1).toPoint(), QPoint(10, 20));
    }

    void firstStartCentresThenRestoresTheFrame()
    {
        requireDisplay();
        QFile::remove(host::MainWindow::settingsPath());
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        {
            host::MainWindow window;
            host::showMainWindow(window);
            QVERIFY(!window.isVisible()); // shown on the next turn, with its frame already set
            QTRY_VERIFY(window.isVisible());
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(window.windowTitle(), QStringLiteral("Korvane"));
            QCOMPARE(window.minimumSize(), QSize(820, 560));
            QTRY_COMPARE(window.size(), QSize(1100, 740));
            QVERIFY((window.frameGeometry().center() - available.center()).manhattanLength() <= 2);
            // The window system has put the window's content on the screen at its place.
            QImage screen;
            QTRY_VERIFY2(shownOnScreen(window, &screen) > 0.9, qPrintable(QString::number(shownOnScreen(window, &screen))));
            QVERIFY(screen.save(kv::test::screenshotDir() + QStringLiteral("/host_first_start.png")));

            window.resize(500, 300);
            QTRY_COMPARE(window.size(), QSize(820, 560));
            window.move(100, 120);
            window.resize(900, 600);
            QTRY_COMPARE(window.geometry(), QRect(100, 120, 900, 600));
            kv::test::drainEvents(); // what the window system reported about the move is handled before the close
            // Closing is the App's exit request: the event loop ends with 0.
            QTimer::singleShot(0, &window, &QWidget::close);
            QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(7); });
            QCOMPARE(QCoreApplication::exec(), 0);
        }
        QVERIFY(QSettings(host::MainWindow::settingsPath(), QSettings::IniFormat).contains(
            QStringLiteral("KorvaneMainWindow")));
        // QSettings replaces the file whenever it writes it: a new inode.
        const auto fileId = [] {
            struct stat info = {};
            return ::stat(QFile::encodeName(host::MainWindow::settingsPath()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
        };
        const ino_t saved = fileId();
        {
            host::MainWindow window;
            host::showMainWindow(window);
            QTRY_VERIFY(window.isVisible());
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QTRY_COMPARE(window.geometry(), QRect(100, 120, 900, 600));
            // Restoring the frame does not write it back unchanged.
            kv::test::drainEvents();
            QCOMPARE(fileId(), saved);
        }
    }

    void damagedFrameFallsBackToFirstStart()
    {
        requireDisplay();
        {
            QSettings settings(host::MainWindow::settingsPath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("KorvaneMainWindow"), QByteArray("not a frame"));
        }
        host::MainWindow window;
        host::showMainWindow(window);
        QTRY_VERIFY(window.isVisible());
        QTRY_COMPARE(window.size(), QSize(1100, 740));
    }

    // On a bare X server (no window manager, as in CI) the program's window asks for the keyboard
    // itself: the first Tab on the first-start dialog lands in the dialog and its ring shows.
    void firstTabShowsTheRingWithoutAWindowManager()
    {
        requireDisplay();
        test::DataFolder data;
        setExitFunction([](int) {});
        host::MainWindow window;
        host::startHost(window);
        QTRY_VERIFY(window.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 5000);
        DialogHost *dialogs = DialogHost::of(&window);
        QTRY_VERIFY_WITH_TIMEOUT(dialogs->topCard() && dialogs->topCard()->objectName() == QLatin1String("kvDisclaimer"),
                                 10000);
        // The ring's colour just inside the focused control's left border, half-way down.
        const auto ringOn = [&window](const QString &name) -> QString {
            QWidget *focus = QApplication::focusWidget();
            if (!focus || focus->objectName() != name)
                return QStringLiteral("the focus is on %1").arg(focus ? focus->objectName() : QStringLiteral("nothing"));
            const QColor seen = window.grab().toImage().pixelColor(focus->mapTo(&window, QPoint(1, focus->height() / 2)));
            const QColor ring = KvTheme::kv().accent;
            if (qAbs(seen.red() - ring.red()) > 12 || qAbs(seen.green() - ring.green()) > 12
                || qAbs(seen.blue() - ring.blue()) > 12)
                return QStringLiteral("%1 at the border of %2").arg(seen.name(), name);
            return {};
        };
        // The text has the focus from the start, so the keys scroll it.
        QTRY_VERIFY2(ringOn(QStringLiteral("kvDisclaimerText")).isEmpty(), qPrintable(ringOn(QStringLiteral("kvDisclaimerText"))));
        saveScreenshot(QStringLiteral("first-start-x11.png"));
        // Pressed on the window, as the X server delivers it.
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        QTRY_VERIFY2(ringOn(QStringLiteral("kvDisclaimerQuit")).isEmpty(), qPrintable(ringOn(QStringLiteral("kvDisclaimerQuit"))));
        saveScreenshot(QStringLiteral("first-start-tab-x11.png"));
        setExitFunction({});
    }

    // Ctrl+Q on the running program's window ends it the way closing the window does: through
    // the application's exit (agents stopped, the store drained), then the exit code 0.
    void ctrlQQuits()
    {
        requireDisplay();
        test::DataFolder data;
        QList<int> exits;
        setExitFunction([&exits](int code) { exits << code; });
        host::MainWindow window;
        host::startHost(window);
        QTRY_VERIFY(window.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        QFile::remove(host::MainWindow::settingsPath());
        // Pressed on the window, as the X server delivers it, to whichever control has the focus.
        QTest::keyClick(window.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_COMPARE(exits, QList<int>{0});
        QVERIFY(!window.isVisible());
        // Closed as a window is closed: its frame was kept.
        QVERIFY(QSettings(host::MainWindow::settingsPath(), QSettings::IniFormat).contains(QStringLiteral("KorvaneMainWindow")));
        setExitFunction({});
    }
};

int main(int argc, char **argv)
{
    kv::test::isolateHome();
    const QByteArray display = qgetenv("KV_XVFB_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane"));
    QApplication::setOrganizationName(QString());
    TestMainWindow test;
    test.m_realDisplay = !display.isEmpty();
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window_gui.moc"
