/*
 * Checks how the store creates, upgrades and repairs its SQLite file, and how the full-text index
 * and the sync outbox follow row changes. A typical test makes a file in its own temporary
 * directory, alters it over a raw SqliteConnection, opens it through AppDatabase and then inspects
 * the result over a new raw connection. The raw connections bypass the store's opening work, so
 * they can plant and observe states that the store would put right. Inner blocks close one
 * connection before the next open, except where a test deliberately watches the file from a
 * connection kept open.
 */
#include "data/app_database.h"
#include "data/change_capture_schema.h"
#include "data/database_error.h"
#include "data/schema.h"
#include "data/search_index_schema.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// A real digest has 32 bytes even for an empty file, so the empty array returned for an unreadable
// file cannot be mistaken for one.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Opens the file through the store (running creation, upgrade and opening steps), then closes it.
void openThroughStore(const QString &path)
{
    // Constructing the store opens nothing yet; the drained queue is what forces the open. The
    // destructor then runs before the caller looks at the file over its own connection.
    AppDatabase db(path);
    waitTask(db.drain());
}

// Returns the CREATE text that SQLite keeps for a table, index or trigger. Callers pass the
// expected statement through schema::storedForm first, because the kept text is not necessarily
// the text that was executed. A null value becomes a null string, since std::get<QString> would
// throw on it, and the comparison then fails with a readable difference.
QString storedSql(SqliteConnection &c, const QString &name)
{
    const SqlValue v = c.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {name});
    return isNull(v) ? QString() : std::get<QString>(v);
}

// The index's structure record, which every write to the index stores again.
QString indexStructure(SqliteConnection &c)
{
    // FTS5 keeps its segments in the shadow table search_index_data, where row 10 is the structure
    // record. hex() turns the blob into text, so two snapshots can be compared as strings.
    const SqlValue v = c.scalar(QStringLiteral("SELECT hex(block) FROM search_index_data WHERE id = 10"));
    return isNull(v) ? QString() : std::get<QString>(v);
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot of the same name without the suffix then runs once per row, reading the columns
// with QFETCH.
class TestSchema : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // QtTest calls this slot before the tests, so the environment and the application name are
        // settled before AppDatabase::defaultPath() is first asked for.
        isolateHome();
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    }

    // The one test that uses the store without an explicit path. The expected path is built from
    // XDG_DATA_HOME at run time, so it follows whatever the environment holds after initTestCase.
    void createsFileInDataFolder()
    {
        const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QLatin1String("/korvane/korvane.sqlite");
        QCOMPARE(AppDatabase::defaultPath(), expected);
        {
            AppDatabase db;
            QVERIFY(!QFile::exists(expected)); // nothing opens before the first statement
            // Draining a store that was given no work still has to open and create the file.
            waitTask(db.drain());
        }
        QVERIFY(QFile::exists(expected));
    }

    // Compares stored text object by object with the definitions in code, so a changed definition
    // that does not reach a newly created file shows up here.
    void freshFileMatchesDefinitions()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("korvane.sqlite"));
        openThroughStore(path);
        SqliteConnection c(path);
        // The schema number is written out rather than taken from schema::kVersion, so raising the
        // version makes this test fail until its expectations are looked at again.
        QCOMPARE(c.userVersion(), 9);
        for (const TableSpec *t : allTables())
            QCOMPARE(storedSql(c, t->sqlName()), schema::storedForm(t->createStatement()));
        // The position in indexStatements() matters: 0 is the message index, 1 the profile index
        // and 2 the streaming index. Reordering that list breaks these three comparisons.
        QCOMPARE(storedSql(c, QStringLiteral("idx_messages_conv")), schema::storedForm(schema::indexStatements()[0]));
        QCOMPARE(storedSql(c, QStringLiteral("idx_conversations_profile")),
                 schema::storedForm(schema::indexStatements()[1]));
        QCOMPARE(storedSql(c, QStringLiteral("idx_messages_streaming")), schema::storedForm(schema::indexStatements()[2]));
        // The open's look for replies left streaming goes through it rather than through every message.
        {
            // SELECT 1 needs no column from the table itself, so the index alone can answer the
            // query and the plan says COVERING. Column 3 of EXPLAIN QUERY PLAN holds the readable
            // step; the steps are joined so that a failure prints the whole plan.
            SqlStatement plan(c, QStringLiteral("EXPLAIN QUERY PLAN SELECT 1 FROM messages WHERE status = 'streaming'"));
            QStringList steps;
            while (plan.step())
                steps << plan.text(3);
            QVERIFY2(steps.join(QLatin1Char('\n')).contains(QLatin1String("USING COVERING INDEX idx_messages_streaming")),
                     qPrintable(steps.join(QLatin1Char('\n'))));
        }
        QCOMPARE(storedSql(c, QStringLiteral("search_index")), schema::storedForm(search_index::createStatement()));
        QCOMPARE(storedSql(c, QStringLiteral("idx_sync_outbox_row")),
                 schema::storedForm(change_capture::outboxIndexStatement()));

        QStringList triggers = search_index::triggerStatements() + change_capture::triggerStatements();
        // The total catches a trigger that exists in the file but in neither list, which the loop
        // below would miss.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")), 24);
        for (const QString &t : triggers) {
            // The name is the sixth space-separated word, as in CREATE TRIGGER IF NOT EXISTS name.
            // The statements must therefore begin with exactly these words and single spaces, or
            // another word is looked up. The later tests cut the name out the same way.
            const QString name = t.section(QLatin1Char(' '), 5, 5);
            QCOMPARE(storedSql(c, name), schema::storedForm(t));
        }
        // The opening step left no row behind.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM settings")), 0);
        // Creating the file must not queue anything for sync, even though the capture triggers are
        // in place.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sync_outbox")), 0);
    }

    // Walks one database through inserts, updates, a refill, bounded catch-ups and deletes. The
    // steps build on each other: each expected count depends on the rows and the pending texts
    // that the steps before it left.
    void searchIndexFollowsRows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        AppDatabase db(path);
        const QString p = newId(), c1 = newId(), c2 = newId(), m1 = newId(), m2 = newId();
        waitTask(db.run([=](DbContext &ctx) {
            const qint64 t = 1700000000;
            // The rows go in parent first: profile, conversations, then messages that refer to
            // them. The conversations get no title, so they take the column's default, which a
            // later search finds as "new chat".
            ctx.execute(QStringLiteral("INSERT INTO profiles (id, name, base_url, created_at, updated_at) "
                                       "VALUES (?, 'p', 'u', ?, ?)"), {p, t, t});
            for (const QString &c : {c1, c2})
                ctx.execute(QStringLiteral("INSERT INTO conversations (id, profile_id, created_at, updated_at) "
                                           "VALUES (?, ?, ?, ?)"), {c, p, t, t});
            ctx.execute(QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, created_at, "
                                       "updated_at) VALUES (?, ?, 0, 'user', 'Un café noir', ?, ?)"), {m1, c1, t, t});
            ctx.execute(QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, created_at, "
                                       "updated_at) VALUES (?, ?, 0, 'user', 'tea', ?, ?)"), {m2, c2, t, t});
        }));
        // Counts titles and messages together, since both kinds share the one index table.
        auto indexRows = [&db] {
            return waitTask(db.run([](DbContext &ctx) {
                return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM search_index")));
            }));
        };
        auto matches = [&db](QString q) {
            return waitTask(db.run([q](DbContext &ctx) {
                return std::get<qint64>(
                    ctx.scalar(QStringLiteral("SELECT count(*) FROM search_index WHERE search_index MATCH ?"), {q}));
            }));
        };
        // No catch-up has run yet, so these counts also show that inserted rows are indexed at
        // once, unlike later changes to a message's text.
        QCOMPARE(indexRows(), 4); // two titles, two messages
        // The stored word is "café"; the tokenizer drops the accent, so the plain spelling finds
        // it.
        QCOMPARE(matches(QStringLiteral("cafe")), 1);
        // A prefix search that finds nothing yet. It is repeated after the text becomes "hello
        // world", where "wor" matches "world".
        QCOMPARE(matches(QStringLiteral("\"wor\"*")), 0);

        // A status-only update keeps the index row; a content update replaces it.
        waitTask(db.run([=](DbContext &ctx) {
            ctx.execute(QStringLiteral("UPDATE messages SET status = 'stopped' WHERE id = ?"), {m1});
        }));
        QCOMPARE(matches(QStringLiteral("cafe")), 1);
        waitTask(db.run([=](DbContext &ctx) {
            ctx.execute(QStringLiteral("UPDATE messages SET content = 'hello world' WHERE id = ?"), {m1});
            ctx.execute(QStringLiteral("UPDATE conversations SET title = 'Renamed' WHERE id = ?"), {c2});
        }));
        // A title is indexed at once; a message's new text is noted and read before the next search.
        auto pendingRows = [&db] {
            return waitTask(db.run([](DbContext &ctx) {
                return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM search_pending")));
            }));
        };
        // Two texts changed but one row is pending: m1's content is noted, while c2's title went
        // straight into the index.
        QCOMPARE(pendingRows(), 1);
        QCOMPARE(matches(QStringLiteral("renamed")), 1);
        // The old text stays searchable until the catch-up, which is why a search has to call
        // catchUp first to see current messages.
        QCOMPARE(matches(QStringLiteral("cafe")), 1);
        // catchUp returns how many noted messages it read. It takes them off the list as it goes,
        // so the second call below finds nothing and returns 0.
        QCOMPARE(waitTask(db.run([](DbContext &ctx) { return search_index::catchUp(ctx.connection()); })), 1);
        QCOMPARE(pendingRows(), 0);
        QCOMPARE(waitTask(db.run([](DbContext &ctx) { return search_index::catchUp(ctx.connection()); })), 0);
        QCOMPARE(matches(QStringLiteral("cafe")), 0);
        QCOMPARE(matches(QStringLiteral("\"wor\"*")), 1);
        QCOMPARE(matches(QStringLiteral("renamed")), 1);
        QCOMPARE(matches(QStringLiteral("\"new\" \"chat\"")), 1); // c1's title only
        // Still two titles and two messages: replacing a text must remove the old index row, not
        // add a second one beside it.
        QCOMPARE(indexRows(), 4);

        // A second refill leaves one row per title and message.
        waitTask(db.run([](DbContext &ctx) { search_index::refill(ctx.connection()); }));
        QCOMPARE(indexRows(), 4);

        // A bounded catch-up reads the first rows and leaves the rest noted.
        waitTask(db.run([=](DbContext &ctx) {
            // Without a WHERE clause this touches both messages, so two rows are noted and a limit
            // of 1 needs two calls. The matches for "again" rise from 1 to 2 with them.
            ctx.execute(QStringLiteral("UPDATE messages SET content = content || ' again'"));
        }));
        QCOMPARE(pendingRows(), 2);
        QCOMPARE(waitTask(db.run([](DbContext &ctx) { return search_index::catchUp(ctx.connection(), 1); })), 1);
        QCOMPARE(pendingRows(), 1);
        QCOMPARE(matches(QStringLiteral("again")), 1);
        QCOMPARE(waitTask(db.run([](DbContext &ctx) { return search_index::catchUp(ctx.connection(), 1); })), 1);
        QCOMPARE(matches(QStringLiteral("again")), 2);

        // Deleting a message, its text still pending, and then its conversation removes their rows only.
        waitTask(db.run([=](DbContext &ctx) {
            // The new text is noted but not read before the message goes, so the delete has to
            // clear both the index row and the pending row. A pending row left behind would point
            // at a message that no longer exists.
            ctx.execute(QStringLiteral("UPDATE messages SET content = 'coffee' WHERE id = ?"), {m2});
            ctx.execute(QStringLiteral("DELETE FROM messages WHERE id = ?"), {m2});
            ctx.execute(QStringLiteral("DELETE FROM conversations WHERE id = ?"), {c2});
        }));
        // What remains is c1's title and m1's text, so 2 of the 4 rows. The search for "wor"
        // afterwards shows that m1 was left alone.
        QCOMPARE(indexRows(), 2);
        QCOMPARE(pendingRows(), 0);
        QCOMPARE(matches(QStringLiteral("\"wor\"*")), 1);
    }

    // One row per older schema version, so a file is upgraded from each starting point and not
    // just from the latest one before the current.
    void upgradesOlderFiles_data()
    {
        QTest::addColumn<int>("version");
        for (int v = 1; v <= 8; ++v)
            QTest::addRow("v%d", v) << v;
    }

    // Upgrades a fixture of the given version and compares it with a file created new in the same
    // run. Tables are compared by their sets of columns and foreign keys rather than by stored
    // text, because a table extended with ALTER TABLE keeps text that differs from a fresh CREATE.
    void upgradesOlderFiles()
    {
        QFETCH(int, version);
        QTemporaryDir dir;
        const QString freshPath = dir.filePath(QStringLiteral("fresh.sqlite"));
        const QString oldPath = dir.filePath(QStringLiteral("old.sqlite"));
        openThroughStore(freshPath);
        const FixtureIds ids = buildVersionFile(oldPath, version);
        qint64 quietEntriesBefore = 0;
        qint64 leftoverEntriesBefore = 0;
        {
            SqliteConnection c(oldPath);
            // Files below version 6 are not asked, since they have no outbox table to read; their
            // counts stay 0. For the others the counts are taken before the upgrade, so entries
            // the fixture already holds are not blamed on the open.
            if (version >= 6) {
                quietEntriesBefore = count(c, QStringLiteral("SELECT count(*) FROM sync_outbox WHERE row_id = '%1'")
                                                  .arg(ids.quietChat));
                leftoverEntriesBefore = count(c, QStringLiteral("SELECT count(*) FROM sync_outbox WHERE row_id IN "
                                                                "('%1', '%2', '%3')")
                                                     .arg(ids.streaming, ids.runQueued, ids.runRunning));
            }
        }
        openThroughStore(oldPath);

        SqliteConnection fresh(freshPath);
        SqliteConnection c(oldPath);
        QCOMPARE(c.userVersion(), 9);
        for (const TableSpec *t : allTables()) {
            QCOMPARE(columnSet(c, t->sqlName()), columnSet(fresh, t->sqlName()));
            QCOMPARE(foreignKeySet(c, t->sqlName()), foreignKeySet(fresh, t->sqlName()));
        }
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")), 24);
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                         "('idx_messages_conv', 'idx_conversations_profile', 'idx_messages_streaming')")),
                 3);
        for (const QString &t : search_index::triggerStatements())
            QCOMPARE(storedSql(c, t.section(QLatin1Char(' '), 5, 5)), schema::storedForm(t));

        // The index is consistent and keyed by the source rowids.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_index")),
                 count(c, QStringLiteral("SELECT (SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages)")));
        // An index row's rowid comes from its source: a message uses rowid * 2 and a conversation
        // rowid * 2 + 1. Message 3 is at 6 and conversation 3 at 7, so the two kinds never
        // collide. The join on ref_id as well proves that each row sits at its own message's
        // place.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM messages m JOIN search_index s ON s.rowid = m.rowid * 2 "
                                         "AND s.ref_id = m.id")),
                 count(c, QStringLiteral("SELECT count(*) FROM messages")));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_index WHERE search_index MATCH 'cafe'")), 1);

        // Thinking off means effort "none" once the column exists.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM conversations WHERE reasoning_effort = 'none'")),
                 version < 7 ? 1 : 0);

        // Leftovers of the last run, marked without being queued for sync.
        QCOMPARE(c.scalar(QStringLiteral("SELECT status FROM messages WHERE id = ?"), {ids.streaming}),
                 SqlValue(QStringLiteral("interrupted")));
        // The queued run and the running one are both failed with the same text, hence 2; the
        // finished run checked next must keep its status.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM agent_runs WHERE status = 'failed' AND error = "
                                         "'App closed while the agent was running'")),
                 2);
        QCOMPARE(c.scalar(QStringLiteral("SELECT status FROM agent_runs WHERE id = ?"), {ids.runDone}),
                 SqlValue(QStringLiteral("done")));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sync_outbox WHERE row_id IN ('%1', '%2', '%3')")
                              .arg(ids.streaming, ids.runQueued, ids.runRunning)),
                 leftoverEntriesBefore);
        // The effort update of the upgrade runs after the capture triggers exist, so it is queued.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sync_outbox WHERE row_id = '%1'").arg(ids.quietChat)),
                 quietEntriesBefore + (version < 7 ? 1 : 0));
        // The opening step must leave no flag row in a file that had none. Where the flag was
        // already stored, it is set to 0 instead, as openingStepResetsImportFlagAndCapturesNothing
        // checks.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM settings WHERE key = 'sync.importing'")), 0);
    }

    // The number is raised to one above the current 9 over a raw connection, and the hash is taken
    // after that connection has closed, so it covers the file as the store will find it.
    void newerFileIsRefusedUnchanged()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        openThroughStore(path);
        {
            SqliteConnection c(path);
            c.exec(QStringLiteral("PRAGMA user_version = 10"));
        }
        const QByteArray before = fileHash(path);
        AppDatabase db(path);
        // The refusal reaches the caller as the failure of the first task, because the constructor
        // does not open the file. The trivial SELECT is there just to cause the open.
        const QString message = failureOf(db.run([](DbContext &ctx) { return ctx.scalar(QStringLiteral("SELECT 1")); }));
        QCOMPARE(message, QStringLiteral("This database was written by a newer version of Korvane (schema 10)."));
        QCOMPARE(fileHash(path), before);
    }

    // An upgrade that fails part way must leave the file at its old version, so that a later open
    // can start again from a known state.
    void failedUpgradeKeepsOldVersion()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, 4);
        std::set<QString> columnsBefore;
        {
            SqliteConnection c(path);
            // Makes the version-5 step fail ("duplicate column name").
            c.exec(QStringLiteral("ALTER TABLE conversations ADD COLUMN project_path TEXT NULL"));
            // Taken after the extra column is added, so the set includes project_path and the
            // comparison below detects changes made by the upgrade alone.
            columnsBefore = columnSet(c, QStringLiteral("conversations"));
        }
        {
            AppDatabase db(path);
            const QString message = failureOf(db.drain());
            QVERIFY2(message.contains(QLatin1String("duplicate column name")), qPrintable(message));
        }
        SqliteConnection c(path);
        // The three checks belong together: the version number, the columns of the altered table,
        // and the absence of sync_outbox, which a later step would have created.
        QCOMPARE(c.userVersion(), 4);
        QCOMPARE(columnSet(c, QStringLiteral("conversations")), columnsBefore);
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'sync_outbox'")), 0);
    }

    void openingStepResetsImportFlagAndCapturesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        const FixtureIds ids = buildVersionFile(path, 8);
        // The first open brings the fixture up to the current version, so the second one below has
        // no upgrade to do and shows the opening step by itself.
        openThroughStore(path);
        {
            SqliteConnection c(path);
            c.exec(QStringLiteral("UPDATE messages SET status = 'streaming' WHERE id = '%1'").arg(ids.streaming));
            c.exec(QStringLiteral("INSERT INTO settings (key, value) VALUES ('sync.importing', '1')"));
            // Comes last because the raw status update above can itself be captured. With the
            // outbox emptied here, any entry found at the end was queued by the open.
            c.exec(QStringLiteral("DELETE FROM sync_outbox"));
        }
        openThroughStore(path);
        SqliteConnection c(path);
        QCOMPARE(c.scalar(QStringLiteral("SELECT status FROM messages WHERE id = ?"), {ids.streaming}),
                 SqlValue(QStringLiteral("interrupted")));
        // The time is still the fixture's: marking a reply as interrupted must not stamp the row
        // as newly edited.
        QCOMPARE(c.scalar(QStringLiteral("SELECT updated_at FROM messages WHERE id = ?"), {ids.streaming}),
                 SqlValue(qint64(1700000000)));
        QCOMPARE(c.scalar(QStringLiteral("SELECT value FROM settings WHERE key = 'sync.importing'")),
                 SqlValue(QStringLiteral("0")));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sync_outbox")), 0);
    }

    // Earlier builds queued an entry per change; the file keeps what folding it gives, with the
    // capture of this build.
    void everyEntryCaptureIsReplacedAtOpen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        const FixtureIds ids = buildVersionFile(path, 9);
        QStringList folded; // per row: the last entry, at the place of its first
        {
            SqliteConnection c(path);
            // Five rounds give the same message and the same chat several entries each, mixed in
            // order, so that folding has both repeats and positions to get right. The delete
            // afterwards adds a different kind of change.
            for (int i = 0; i < 5; ++i) {
                c.execute(QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"), {QString::number(i), ids.done});
                c.execute(QStringLiteral("UPDATE conversations SET title = ? WHERE id = ?"), {QString::number(i), ids.chat});
            }
            c.execute(QStringLiteral("DELETE FROM agent_runs WHERE id = ?"), {ids.runDone});
            QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM sync_outbox")), 19);
            // Maps a table and row id to its position in folded. If message a has entries 2 and 7
            // and chat b has entry 5, the result is entry 7 for a, then entry 5 for b: the last
            // entry wins, but the place of the first is kept.
            QHash<QString, int> place;
            SqlStatement st(c, QStringLiteral("SELECT id, tbl, row_id, op FROM sync_outbox ORDER BY id"));
            while (st.step()) {
                const QString key = st.text(1) + QLatin1Char('/') + st.text(2);
                // Must have the same shape as the strings built from pendingSyncChanges() below,
                // id, then table/row, then operation, because the two lists are compared as text.
                const QString entry = QStringLiteral("%1 %2 %3").arg(st.integer(0)).arg(key, st.text(3));
                if (place.contains(key)) {
                    folded[place[key]] = entry;
                } else {
                    place.insert(key, int(folded.size()));
                    folded << entry;
                }
            }
        }
        QStringList pending;
        {
            AppDatabase db(path);
            for (const SyncOutboxData &e : waitTask(db.pendingSyncChanges()))
                pending << QStringLiteral("%1 %2/%3 %4").arg(e.id).arg(e.tbl, e.rowId, e.op);
        }
        QCOMPARE(pending, folded);
        SqliteConnection c(path);
        for (const QString &t : change_capture::triggerStatements())
            QCOMPARE(storedSql(c, t.section(QLatin1Char(' '), 5, 5)), schema::storedForm(t));
        // The file may hold two entries for a row although the pending list gives one: the first
        // fixes the row's place, the last its id and operation.
        QCOMPARE(count(c, QStringLiteral("SELECT max(n) FROM (SELECT count(*) AS n FROM sync_outbox GROUP BY tbl, row_id)")),
                 2);
        QCOMPARE(c.userVersion(), 9);
    }

    // Puts back triggers that find index rows by scanning, together with rowids that do not follow
    // the source rows. Replacing the triggers alone would not be enough, since the current ones
    // address index rows by computed rowid, so the open has to refill the index as well.
    void scanningTriggersAreReplacedAtOpen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, 8);
        openThroughStore(path);
        {
            SqliteConnection c(path);
            for (const QString &n : search_index::triggerNames())
                c.exec(QStringLiteral("DROP TRIGGER ") + n);
            for (const QString &s : scanningSearchIndexStatements())
                c.exec(s);
            // Moves each index row away from its computed place. Message 1 belongs at 2, but its
            // row is now at 1002, so the join below finds nothing.
            c.exec(QStringLiteral("UPDATE search_index SET rowid = rowid + 1000"));
            QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM messages m JOIN search_index s ON s.rowid = m.rowid * 2")),
                     0);
        }
        openThroughStore(path);
        SqliteConnection c(path);
        for (const QString &t : search_index::triggerStatements())
            QCOMPARE(storedSql(c, t.section(QLatin1Char(' '), 5, 5)), schema::storedForm(t));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM messages m JOIN search_index s ON s.rowid = m.rowid * 2")),
                 count(c, QStringLiteral("SELECT count(*) FROM messages")));
        // The total shows that the refill replaced the displaced rows; adding new ones beside them
        // would give 8.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_index")), 4);
    }

    // An index written by a build without the prefix indexes is made again at open, filled.
    void anIndexOfAnotherDefinitionIsRebuiltAtOpen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, 8);
        openThroughStore(path);
        {
            SqliteConnection c(path);
            // SQLite allows no triggers on a virtual table, so the drop takes none with it. The
            // file then differs from a current one just in the index's definition and in its being
            // empty, and the row counts below hold only if the open also refills it.
            c.exec(QStringLiteral("DROP TABLE search_index"));
            c.exec(QStringLiteral("CREATE VIRTUAL TABLE search_index USING fts5(kind UNINDEXED, ref_id UNINDEXED, "
                                  "conversation_id UNINDEXED, text, tokenize = 'unicode61 remove_diacritics 2')"));
        }
        openThroughStore(path);
        SqliteConnection c(path);
        QCOMPARE(storedSql(c, QStringLiteral("search_index")), schema::storedForm(search_index::createStatement()));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_index")),
                 count(c, QStringLiteral("SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM conversations)")));
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM messages m JOIN search_index s ON s.rowid = m.rowid * 2")),
                 count(c, QStringLiteral("SELECT count(*) FROM messages")));
    }

    // Only a changed text is written to the index: a reply's last write repeats its text beside the
    // status, and a rename may keep the title.
    void unchangedTextLeavesTheIndexAlone_data()
    {
        QTest::addColumn<QString>("update");
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("message, same text and a status") << "UPDATE messages SET content = content, status = 'stopped'"
                                                         << false;
        QTest::newRow("message, new text") << "UPDATE messages SET content = 'hello world', status = 'stopped'" << true;
        QTest::newRow("title, same text and a pin") << "UPDATE conversations SET title = title, pinned = 1" << false;
        QTest::newRow("title, new text") << "UPDATE conversations SET title = 'Renamed'" << true;
    }

    // Runs the update on a raw connection after one open through the store, so the triggers and
    // the explicit catch-up are the only things that can write to the index.
    void unchangedTextLeavesTheIndexAlone()
    {
        QFETCH(QString, update);
        QFETCH(bool, rewritten);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, 8);
        openThroughStore(path);
        SqliteConnection c(path);
        const QString before = indexStructure(c);
        // Without this guard, a record that could not be found would give two equal null strings,
        // and the cases expecting no rewrite would pass without testing anything.
        QVERIFY(!before.isEmpty());
        c.exec(update);
        // A new message text is just noted by the trigger. Without the catch-up, the "message, new
        // text" case would see an unchanged index.
        search_index::catchUp(c);
        QCOMPARE(indexStructure(c) != before, rewritten);
        // Whatever was written, the index still holds every row's current text.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM messages m JOIN search_index s ON s.rowid = m.rowid * 2 "
                                         "AND s.text = m.content")),
                 count(c, QStringLiteral("SELECT count(*) FROM messages")));
        // Conversations sit at the odd rowids, hence the + 1 that the message join above does
        // without.
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM conversations v JOIN search_index s ON s.rowid = "
                                         "v.rowid * 2 + 1 AND s.text = v.title")),
                 count(c, QStringLiteral("SELECT count(*) FROM conversations")));
    }

    // Update triggers of earlier builds, which rewrote a message's index row at once, with or without
    // the conditions, wrote the same index rows: they are replaced at open and the index is kept.
    void earlierTriggersAreReplacedWithoutRefill_data()
    {
        QTest::addColumn<QStringList>("earlier");
        QTest::newRow("with conditions") << search_index::directTriggerStatements();
        QTest::newRow("without conditions") << search_index::unconditionalTriggerStatements();
    }

    void earlierTriggersAreReplacedWithoutRefill()
    {
        QFETCH(QStringList, earlier);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, 8);
        openThroughStore(path);
        QString before;
        {
            SqliteConnection c(path);
            for (const QString &n : search_index::triggerNames())
                c.exec(QStringLiteral("DROP TRIGGER ") + n);
            // Removed too, so the open has to create it again along with the current triggers;
            // otherwise the last query of this test would fail.
            c.exec(QStringLiteral("DROP TABLE search_pending"));
            for (const QString &t : earlier)
                c.exec(t);
            before = indexStructure(c);
        }
        openThroughStore(path);
        SqliteConnection c(path);
        for (const QString &t : search_index::triggerStatements())
            QCOMPARE(storedSql(c, t.section(QLatin1Char(' '), 5, 5)), schema::storedForm(t));
        // Any write to the index stores this record again, so an equal record shows that the
        // triggers were swapped without a refill.
        QCOMPARE(indexStructure(c), before);
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_index WHERE search_index MATCH 'cafe'")), 1);
        QCOMPARE(count(c, QStringLiteral("SELECT count(*) FROM search_pending")), 0);
    }

    // A current file is only read at open unless something in it differs from what this build
    // writes or the last run left something to reset; each of these is still put right.
    void aCurrentFileIsRepairedWhereItDiffers_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("repaired"); // 1 once put right

        const QString stale = QStringLiteral("DROP TRIGGER messages_ad; CREATE TRIGGER messages_ad AFTER DELETE ON messages "
                                             "BEGIN DELETE FROM search_index WHERE ref_id = old.id; END");
        // The expected text is placed inside a quoted SQL literal, so its own single quotes have
        // to be doubled. Position 2 in triggerStatements() must be the messages_ad trigger, the
        // one the damage replaces.
        const QString ours = schema::storedForm(search_index::triggerStatements()[2]).replace(QLatin1Char('\''),
                                                                                               QStringLiteral("''"));
        QTest::newRow("search trigger of other text")
            << stale << QStringLiteral("SELECT sql = '%1' FROM sqlite_master WHERE name = 'messages_ad'").arg(ours);
        QTest::newRow("capture trigger missing") << "DROP TRIGGER sync_messages_au"
                                                 << "SELECT count(*) FROM sqlite_master WHERE name = 'sync_messages_au'";
        QTest::newRow("plain index missing") << "DROP INDEX idx_conversations_profile"
                                             << "SELECT count(*) FROM sqlite_master WHERE name = 'idx_conversations_profile'";
        QTest::newRow("streaming index missing")
            << "DROP INDEX idx_messages_streaming"
            << "SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_streaming'";
        QTest::newRow("search pending table missing")
            << "DROP TABLE search_pending" << "SELECT count(*) FROM sqlite_master WHERE name = 'search_pending'";
        QTest::newRow("outbox index missing") << "DROP INDEX idx_sync_outbox_row"
                                              << "SELECT count(*) FROM sqlite_master WHERE name = 'idx_sync_outbox_row'";
        QTest::newRow("agent run left running")
            << "UPDATE agent_runs SET status = 'running'"
            << "SELECT count(*) = 0 FROM agent_runs WHERE status IN ('queued','running')";
        QTest::newRow("reply left streaming") << "UPDATE messages SET status = 'streaming'"
                                              << "SELECT count(*) = 0 FROM messages WHERE status = 'streaming'";
        // The query tests the value, so the flag's row has to remain and hold 0.
        QTest::newRow("import flag left on") << "INSERT INTO settings (key, value) VALUES ('sync.importing', '1')"
                                             << "SELECT value = '0' FROM settings WHERE key = 'sync.importing'";
    }

    void aCurrentFileIsRepairedWhereItDiffers()
    {
        QFETCH(QString, damage);
        QFETCH(QString, repaired);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, schema::kVersion);
        openThroughStore(path);
        {
            SqliteConnection c(path);
            // The version is already current, so no upgrade step can be what repairs the damage.
            QCOMPARE(c.userVersion(), schema::kVersion);
            c.exec(damage);
            // Shows that the damage took hold and that the query notices it; otherwise a query
            // giving 1 from the start would pass without any repair.
            QCOMPARE(count(c, repaired), 0);
        }
        openThroughStore(path);
        SqliteConnection c(path);
        QCOMPARE(count(c, repaired), 1);
    }

    // Nothing to do: the open writes nothing, which another connection sees by an unchanged data version.
    void aCurrentIntactFileIsOnlyRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.sqlite"));
        buildVersionFile(path, schema::kVersion);
        openThroughStore(path);
        SqliteConnection c(path);
        const qint64 before = count(c, QStringLiteral("PRAGMA data_version"));
        openThroughStore(path);
        QCOMPARE(count(c, QStringLiteral("PRAGMA data_version")), before);
        // The counterpart to the check above, showing that the probe does notice a write. A
        // connection's own commits do not change its data_version, so the change after the next
        // open comes from the store resetting this row.
        c.exec(QStringLiteral("UPDATE messages SET status = 'streaming' WHERE rowid = (SELECT min(rowid) FROM messages)"));
        const qint64 beforeRepair = count(c, QStringLiteral("PRAGMA data_version"));
        openThroughStore(path);
        QVERIFY(count(c, QStringLiteral("PRAGMA data_version")) != beforeRepair);
    }
};

// Runs the tests with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
