/*
 * Exercises AppDatabase against a real file: job order, error reporting, live queries, closing,
 * memory release and the triggers that fill sync_outbox. Each test gets a new database from
 * init(), and run() blocks the test thread until a job on the worker thread has answered. Live
 * query results come back through the event loop, so an expected delivery is awaited with
 * QTRY_COMPARE. To show that a delivery does not happen, a test first waits for drain() and then
 * calls drainEvents(), since only then can nothing still be on its way.
 */
#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace kv;
using namespace kv::test;

namespace {

const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1700000000);

// Reports the thread on which a coroutine resumes after awaiting a job. The job itself runs on the
// worker, so returning the current thread after the co_await tells the two apart. The pointer is
// copied into the coroutine, and the database must outlive the task.
QCoro::Task<QThread *> threadAfterAwait(AppDatabase *db)
{
    co_await db->run([](DbContext &) { return 1; });
    co_return QThread::currentThread();
}

using Outbox = std::vector<std::tuple<QString, QString, QString>>; // tbl, row_id, op

// Gives the raw entries, not folded per row. The ORDER BY matters: callers compare the whole list,
// and SQL promises no order without it.
Outbox readOutbox(DbContext &ctx)
{
    Outbox out;
    for (const SyncOutboxData &d : ctx.select<SyncOutboxData>(QStringLiteral("SELECT * FROM sync_outbox ORDER BY id")))
        out.emplace_back(d.tbl, d.rowId, d.op);
    return out;
}

} // namespace

class TestAppDatabase : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // Declared after m_dir, so it is destroyed first and the file is closed before its directory
    // is removed.
    std::unique_ptr<AppDatabase> m_db;

    // Blocks until the job has finished, so a job's references to the caller's locals stay valid
    // while it runs.
    template<typename F>
    auto run(F fn)
    {
        return waitTask(m_db->run(std::move(fn)));
    }

    // Each entry is "key=value", so a changed value shows up as well as a new key. The table list
    // decides which commits cause a rerun; the ORDER BY makes the lists comparable.
    LiveQueryPtr<QStringList> watchSettingKeys()
    {
        return m_db->watch<QStringList>({QStringLiteral("settings")}, [](DbContext &ctx) {
            QStringList keys;
            for (const Setting &s : ctx.select<Setting>(QStringLiteral("SELECT * FROM settings ORDER BY key")))
                keys << s.key + QLatin1Char('=') + s.value;
            return keys;
        });
    }

    // Key and value are captured by copy because the job can run after this function has returned.
    // The call itself queues the write: some tests drop the returned task and still expect the
    // row.
    QCoro::Task<> setSetting(QString key, QString value)
    {
        return m_db->run([key, value](DbContext &ctx) { ctx.upsert(SettingPatch::insert(key, value)); });
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    // A new id as the file name gives each test, and each data row of a test, an empty database in
    // the shared directory.
    void init() { m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId())); }
    void cleanup() { m_db.reset(); }

    void jobsRunInCallOrderOnOneThread()
    {
        // Held by shared pointers because a failing QCOMPARE returns from the test at once, while
        // queued jobs may still use them. They have no lock, which is right only while jobs run
        // one at a time on one thread, the very thing tested here.
        auto counter = std::make_shared<int>(0);
        auto workerThreads = std::make_shared<QSet<QThread *>>();
        std::vector<QCoro::Task<int>> tasks;
        // All 200 jobs are queued before the first is awaited. Each returns the counter as it
        // found it, so job i returns i only if exactly i jobs ran before it; if jobs 4 and 5
        // changed places, task 4 would answer 5.
        for (int i = 0; i < 200; ++i) {
            tasks.push_back(m_db->run([counter, workerThreads](DbContext &ctx) {
                workerThreads->insert(QThread::currentThread());
                ctx.execute(QStringLiteral("INSERT INTO settings (key, value) VALUES (?, 'x')"), {QString::number(*counter)});
                return (*counter)++;
            }));
        }
        for (int i = 0; i < 200; ++i)
            QCOMPARE(waitTask(std::move(tasks[size_t(i)])), i);
        // Read only after all 200 tasks have finished, so no job is still inserting into the set.
        QCOMPARE(workerThreads->size(), 1);
        QVERIFY(!workerThreads->contains(QThread::currentThread()));
        // The awaiting coroutine continues on its own thread.
        QCOMPARE(waitTask(threadAfterAwait(m_db.get())), QThread::currentThread());
    }

    void errorsCarrySqliteMessage()
    {
        waitTask(setSetting(QStringLiteral("a"), QStringLiteral("1")));
        int code = 0;
        QString message;
        // The lambda takes its inputs as parameters, which are copied into the coroutine; captures
        // would stay in the lambda object. The two out pointers refer to this stack frame and hold
        // because waitTask returns only when the coroutine is done.
        auto task = [](AppDatabase *db, int *code, QString *message) -> QCoro::Task<> {
            try {
                // A plain insert, not an upsert: key "a" already exists, so the primary key must
                // reject it.
                co_await db->run([](DbContext &ctx) { ctx.insert(SettingPatch::insert(QStringLiteral("a"), QStringLiteral("2"))); });
            } catch (const DatabaseException &e) {
                *code = e.sqliteCode();
                *message = e.message();
            }
        };
        waitTask(task(m_db.get(), &code, &message));
        // This is the extended result code, 19 + 6 * 256 = 1555. The basic SQLITE_CONSTRAINT, 19,
        // would not say which kind of constraint failed.
        QCOMPARE(code, SQLITE_CONSTRAINT_PRIMARYKEY);
        QCOMPARE(message, QStringLiteral("UNIQUE constraint failed: settings.key"));
    }

    void watchedQueryDeliversAfterCommitsOfItsTables()
    {
        auto live = watchSettingKeys();
        // Attached before the event loop runs again, so the spy sees the first delivery too and
        // its count can equal deliveries() at the end.
        QSignalSpy spy(live.get(), &LiveQueryBase::updated);
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(*live->value(), QStringList());

        waitTask(setSetting(QStringLiteral("a"), QStringLiteral("1")));
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(*live->value(), QStringList{QStringLiteral("a=1")});

        // An equal value is delivered again.
        waitTask(setSetting(QStringLiteral("a"), QStringLiteral("1")));
        QTRY_COMPARE(live->deliveries(), 3);

        // Writes to other tables, and a rolled-back transaction, deliver nothing.
        const QString p = newId();
        // Besides profiles this also writes sync_outbox through the capture trigger. Neither table
        // is watched by the query.
        run([p](DbContext &ctx) {
            ctx.insert(ProfilePatch::insert(p, QStringLiteral("P"), QStringLiteral("u"), kT0, kT0));
        });
        // The first statement does write to settings, and the second fails. The rollback must
        // discard both the row "b" and the notice that settings changed.
        const QString failure = failureOf(m_db->transaction([](DbContext &ctx) {
            ctx.upsert(SettingPatch::insert(QStringLiteral("b"), QStringLiteral("2")));
            ctx.execute(QStringLiteral("INSERT INTO no_such_table VALUES (1)"));
        }));
        QVERIFY(failure.contains(QLatin1String("no such table")));
        // Waiting for a count of 3 would pass at once and miss a late fourth delivery, so the
        // queue is emptied before the checks.
        waitTask(m_db->drain());
        drainEvents(); // a rerun's result is posted here before the drain completes
        QCOMPARE(live->deliveries(), 3);
        QCOMPARE(spy.count(), 3);
        QCOMPARE(*live->value(), QStringList{QStringLiteral("a=1")});
    }

    // Queues 100 writes without waiting in between, so commits arrive faster than reruns finish.
    // One rerun for each write would give about 101 deliveries; the limit of 60 leaves room for
    // timing while still ruling that out.
    void overlappingRerunsCoalesce()
    {
        auto live = watchSettingKeys();
        QTRY_COMPARE(live->deliveries(), 1);
        std::vector<QCoro::Task<>> writes;
        for (int i = 0; i < 100; ++i)
            writes.push_back(setSetting(QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')), QString::number(i)));
        for (auto &w : writes)
            waitTask(std::move(w));
        QTRY_COMPARE(live->value()->size(), 100);
        waitTask(m_db->drain());
        drainEvents(); // a rerun's result is posted here before the drain completes
        // At most one run in flight and one pending: far fewer runs than writes, the last one complete.
        QVERIFY2(live->deliveries() < 60, qPrintable(QString::number(live->deliveries())));
        QCOMPARE(live->value()->size(), 100);
    }

    // A failed run counts as a delivery and carries the error. No write is needed, because a
    // watched query runs once when it is created.
    void queryErrorsReachTheListener()
    {
        auto live = m_db->watch<int>({QStringLiteral("settings")}, [](DbContext &ctx) {
            return int(std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM missing_table"))));
        });
        QTRY_COMPARE(live->deliveries(), 1);
        QVERIFY(live->hasError());
        QVERIFY(live->errorMessage().contains(QLatin1String("no such table")));
    }

    void droppedQueryStopsRunning()
    {
        auto live = watchSettingKeys();
        QTRY_COMPARE(live->deliveries(), 1);
        // Drops the test's reference before the write, so the commit finds no listener. There is
        // no closing comparison: a call into the deleted object could only show as a crash.
        live.reset();
        waitTask(setSetting(QStringLiteral("a"), QStringLiteral("1")));
        waitTask(m_db->drain());
        drainEvents(); // nothing may touch the deleted query
    }

    void closingRunsQueuedWrites()
    {
        // Copied now because the object is gone when the file is opened again.
        const QString path = m_db->path();
        for (int i = 0; i < 20; ++i)
            (void)setSetting(QStringLiteral("k%1").arg(i), QStringLiteral("v"));
        // Destroying the database must finish the 20 queued writes first, although their tasks
        // were thrown away. The plain connection below then counts what really reached the file.
        m_db.reset();
        SqliteConnection c(path);
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM settings")), 20);
    }

    void releasingMemoryEmptiesThePageCache()
    {
        // 200 values of 4000 characters make about 800,000 bytes, comfortably above the 409,600
        // checked below. The writes are not awaited; the scan is queued after them and so sees
        // them all.
        const QString big(4000, QLatin1Char('x'));
        for (int i = 0; i < 200; ++i)
            (void)setSetting(QStringLiteral("k%1").arg(i), big);
        const auto cacheUsed = [this] {
            return run([](DbContext &ctx) {
                int used = 0, highest = 0;
                sqlite3_db_status(ctx.connection().handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
                return used;
            });
        };
        // A scan reads every page into the cache.
        QCOMPARE(run([](DbContext &ctx) {
                     // No value holds a "y", so the count is 0, but SQLite has to read every value
                     // in full to find that out.
                     return count(ctx.connection(), QStringLiteral("SELECT count(*) FROM settings WHERE value LIKE '%y%'"));
                 }),
                 0);
        const int filled = cacheUsed();
        QVERIFY2(filled > 400 * 1024, qPrintable(QString::number(filled)));
        waitTask(m_db->releaseMemory());
        QVERIFY2(cacheUsed() < filled / 8, qPrintable(QString::number(cacheUsed())));
        // The store goes on as before.
        QCOMPARE(waitTask(m_db->getSetting(QStringLiteral("k7"))), std::optional<QString>(big));
    }

    void captureTriggersFillTheOutbox()
    {
        const QString p = newId(), c = newId(), m = newId(), a = newId(), r = newId(), s = newId(), srv = newId();
        // Everything happens in one job, so no other job can add entries between the two readings.
        // Inserts go from parent to child because each row names the one it belongs to.
        const auto [afterUpdates, outbox] = run([=](DbContext &ctx) {
            ctx.insert(ProfilePatch::insert(p, QStringLiteral("P"), QStringLiteral("u"), kT0, kT0));
            ctx.insert(ConversationPatch::insert(c, p, kT0, kT0));
            ctx.insert(MessagePatch::insert(m, c, 0, MessageRole::User, kT0, kT0));
            ctx.insert(AttachmentPatch::insert(a, m, QStringLiteral("file"), QStringLiteral("n"), QStringLiteral("t"), 1,
                                                    QStringLiteral("x"), kT0));
            ctx.insert(AgentRunPatch::insert(r, c, QStringLiteral("t"), kT0));
            ctx.insert(AgentStepPatch::insert(s, r, 0, QStringLiteral("model"), kT0));
            // Not synced: servers and settings.
            ctx.insert(ServerPatch::insert(srv, QStringLiteral("S"), QStringLiteral("h"), QStringLiteral("c"), kT0, kT0, kT0));
            ctx.upsert(SettingPatch::insert(QStringLiteral("x"), QStringLiteral("y")));
            // An update that changes nothing still counts.
            for (const char *t : {"profiles", "conversations", "messages", "attachments", "agent_runs", "agent_steps"})
                ctx.execute(QStringLiteral("UPDATE %1 SET id = id").arg(QLatin1String(t)));
            const Outbox updated = readOutbox(ctx);
            // Children go first, so each statement finds its own single row still there and the
            // deletes are captured in exactly this order.
            for (const char *t : {"agent_steps", "agent_runs", "attachments", "messages", "conversations", "profiles"})
                ctx.execute(QStringLiteral("DELETE FROM %1").arg(QLatin1String(t)));
            return std::pair(updated, readOutbox(ctx));
        });
        const QString ids[] = {p, c, m, a, r, s};
        const char *tables[] = {"profiles", "conversations", "messages", "attachments", "agent_runs", "agent_steps"};
        Outbox expected;
        for (int i = 0; i < 6; ++i)
            expected.emplace_back(QLatin1String(tables[i]), ids[i], QStringLiteral("upsert"));
        for (int i = 0; i < 6; ++i)
            expected.emplace_back(QLatin1String(tables[i]), ids[i], QStringLiteral("upsert"));
        QCOMPARE(afterUpdates, expected);
        // A row keeps its first entry and its latest: each delete replaces the update before it.
        expected.resize(6);
        // The first six inserts stay, and the deletes follow in the reverse order of the tables.
        // For the profile, captures 1, 7 and 18 are insert, update and delete; number 7 is
        // dropped, so 12 entries remain in all.
        for (int i = 5; i >= 0; --i)
            expected.emplace_back(QLatin1String(tables[i]), ids[i], QStringLiteral("delete"));
        QCOMPARE(outbox, expected);
    }

    void importFlagSilencesCapture_data()
    {
        QTest::addColumn<QString>("flag"); // "" = no row
        QTest::addColumn<bool>("captured");
        QTest::newRow("no row") << QString() << true;
        QTest::newRow("0") << QStringLiteral("0") << true;
        QTest::newRow("1") << QStringLiteral("1") << false;
        // Only the exact text "1" turns capture off; a missing row or some other value leaves it
        // on.
        QTest::newRow("other") << QStringLiteral("yes") << true;
    }

    void importFlagSilencesCapture()
    {
        QFETCH(QString, flag);
        QFETCH(bool, captured);
        const QString p = newId();
        const QStringList ops = run([=](DbContext &ctx) {
            if (!flag.isEmpty())
                ctx.upsert(SettingPatch::insert(QStringLiteral("sync.importing"), flag));
            // Joins the stored ops in capture order. With capture on, insert and update give
            // "upsert upsert"; the delete then replaces the update, giving "upsert delete".
            auto opsNow = [&ctx] {
                QStringList out;
                SqlStatement st(ctx.connection(), QStringLiteral("SELECT op FROM sync_outbox ORDER BY id"));
                while (st.step())
                    out << st.text(0);
                return out.join(QLatin1Char(' '));
            };
            QStringList out;
            ctx.insert(ProfilePatch::insert(p, QStringLiteral("P"), QStringLiteral("u"), kT0, kT0));
            ctx.execute(QStringLiteral("UPDATE profiles SET name = 'Q'"));
            out << opsNow();
            ctx.execute(QStringLiteral("DELETE FROM profiles"));
            out << opsNow();
            return out;
        });
        // With capture off the list still has two elements, both empty, because opsNow() is asked
        // twice.
        QCOMPARE(ops, captured ? QStringList({"upsert upsert", "upsert delete"}) : QStringList({"", ""}));
    }
};

// A core application without a GUI is enough, but it is needed: live query results arrive through
// its event loop.
QTEST_GUILESS_MAIN(TestAppDatabase)
#include "tst_app_database.moc"
