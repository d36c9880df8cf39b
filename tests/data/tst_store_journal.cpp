// The store's journal: committed writes outlive a crash of the application, and readers outside
// the application never make a write fail.
#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace kv;
using namespace kv::test;

namespace {

const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1700000000);
constexpr int kCommits = 25;
const char *const kWriterVariable = "KV_CRASHING_WRITER_STORE";

ProfilePatch profile(int i)
{
    return ProfilePatch::insert(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')),
                                     QStringLiteral("P%1").arg(i), QStringLiteral("http://h:1"), kT0, kT0);
}

// The child process: commits one profile per write, then dies without closing anything.
[[noreturn]] void crashAfterWrites(const QString &path)
{
    AppDatabase db(path);
    for (int i = 0; i < kCommits; ++i)
        waitTask(db.upsertProfile(profile(i)));
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

} // namespace

class TestStoreJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void committedWritesOutliveACrash()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("korvane.sqlite"));
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kWriterVariable), path);
        writer.setProcessEnvironment(env);
        writer.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(writer.waitForFinished(120000));
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        // Nothing was checkpointed: the commits live only in the log the crash left behind.
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);

        AppDatabase db(path);
        auto profiles = db.watchProfiles();
        QTRY_VERIFY_WITH_TIMEOUT(profiles->deliveries() > 0, 30000);
        QCOMPARE(profiles->value()->size(), kCommits);
        QCOMPARE(profiles->value()->last().name, QStringLiteral("P%1").arg(kCommits - 1));
    }

    // A backup tool or the sqlite3 shell holding a read open while a reply streams.
    void outsideReaderNeverFailsAWrite()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("korvane.sqlite"));
        AppDatabase db(path);
        waitTask(db.upsertProfile(profile(0)));

        SqliteConnection reader(path);
        reader.exec(QStringLiteral("BEGIN"));
        QCOMPARE(count(reader, QStringLiteral("SELECT count(*) FROM profiles")), 1);
        for (int i = 1; i <= 3; ++i)
            waitTask(db.upsertProfile(profile(i)));
        QCOMPARE(count(reader, QStringLiteral("SELECT count(*) FROM profiles")), 1); // its own snapshot
        reader.exec(QStringLiteral("COMMIT"));
        QCOMPARE(count(reader, QStringLiteral("SELECT count(*) FROM profiles")), 4);
        // Commits without an fsync each.
        QCOMPARE(waitTask(db.run([](DbContext &ctx) { return ctx.scalar(QStringLiteral("PRAGMA synchronous")); })),
                 SqlValue(qint64(1)));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kWriterVariable)) {
        QCoreApplication app(argc, argv);
        crashAfterWrites(qEnvironmentVariable(kWriterVariable));
    }
    QCoreApplication app(argc, argv);
    TestStoreJournal test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_store_journal.moc"
