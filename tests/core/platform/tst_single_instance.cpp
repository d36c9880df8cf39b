/*
 * Checks that a lock in a folder makes one holder at a time the first, and that the next one gets
 * the right answer after a refusal, a release or an end without release. main() runs the tests or,
 * when KV_TAKE_LOCK_IN is set, only a helper that takes the lock and ends at once; the takeover
 * test starts this same program in that role.
 */
#include "core/platform/single_instance.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace kv;

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondHolderIsRefused()
    {
        QTemporaryDir dir;
        std::optional<SingleInstance> first(std::in_place, dir.path());
        QVERIFY(first->isFirst());
        {
            SingleInstance second(dir.path());
            QVERIFY(!second.isFirst());
        }
        // The refused one must not have removed the lock of the first.
        QVERIFY(QFile::exists(first->lockPath()));
        // Releases the lock while the folder still exists, which is why first is held in an
        // optional.
        first.reset();
        SingleInstance third(dir.path());
        QVERIFY(third.isFirst());
    }

    void lockOfAnEndedProcessIsTakenOver()
    {
        QTemporaryDir dir;
        // A copy of this program takes the lock and ends without releasing it, as a crash would.
        QProcess crashed;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KV_TAKE_LOCK_IN"), dir.path());
        crashed.setProcessEnvironment(env);
        crashed.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(crashed.waitForFinished());
        // 3 means the helper held the lock when it ended; 1 would mean it was refused.
        QCOMPARE(crashed.exitCode(), 3);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("korvane.lock"))));

        SingleInstance instance(dir.path());
        QVERIFY(instance.isFirst());
    }

    void defaultsToTheDataFolder()
    {
        test::isolateHome();
        SingleInstance instance;
        QVERIFY(instance.isFirst());
        QCOMPARE(instance.lockPath(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/korvane/korvane.lock"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    if (qEnvironmentVariableIsSet("KV_TAKE_LOCK_IN")) {
        // _exit runs no destructors, so held cannot release its lock on the way out.
        SingleInstance held(qEnvironmentVariable("KV_TAKE_LOCK_IN"));
        ::_exit(held.isFirst() ? 3 : 1);
    }
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_single_instance.moc"
