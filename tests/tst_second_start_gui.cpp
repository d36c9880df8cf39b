/*
 * Checks that a second start of the program on a data folder already in use ends by itself with
 * code 0 and leaves the first one running. Both processes get the same environment, which points
 * at one temporary home. The order matters: the second start waits until the first has created its
 * store, and the first is asked to end only after the second has finished.
 */
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The real program, started twice on one data folder.
class TestSecondStart : public QObject {
    Q_OBJECT
private:
    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/korvane"); }

    void prepare(QProcess &p, const QTemporaryDir &home)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        // Home, data and config all lie in the temporary folder, so the user's own files stay out
        // of the test and both starts meet in one place.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        // Real windows on the test environment's X server when there is one.
        const QString display = env.value(QStringLiteral("KV_XVFB_DISPLAY"));
        if (!display.isEmpty()) {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        } else if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
            // Used only if the caller has chosen no platform.
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
    }

private Q_SLOTS:
    void secondStartEndsAndLeavesTheFirstRunning()
    {
        QVERIFY(QFileInfo::exists(program()));
        // Declared before the processes and so destroyed after them; the folder outlives both.
        QTemporaryDir home;
        QProcess first;
        prepare(first, home);
        first.start(program(), {});
        QVERIFY(first.waitForStarted());
        // The first start opens its store in the data folder.
        const QString store = home.filePath(QStringLiteral("data/korvane/korvane.sqlite"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(store), 20000);

        QProcess second;
        prepare(second, home);
        second.start(program(), {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // Checked before terminate(), while nothing has yet asked the first to stop.
        QCOMPARE(first.state(), QProcess::Running);

        // SIGTERM is an exit request: the first ends in order, with 0.
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSecondStart)
#include "tst_second_start_gui.moc"
