/*
 * Runs the three database tools end to end against small SQLite files in a temporary folder and
 * compares the texts they return. A call goes from JSON arguments through a tool to DbAccess,
 * which holds the connection configs, and on to DbPool, which opens or shares the driver; waitTask
 * turns each coroutine into a plain result. Fixture keeps that chain together for one test, and
 * seed() has to run before a test that reads items or children. Timeouts and late opens use
 * StuckDriver, which reaches the pool through an opener function that replaces the real one.
 */
#include "core/platform/secret_store.h"
#include "temp_dir.h"
#include "tools/db/db_access.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "tools/db/db_tools.h"
#include "wait_task.h"

#include <QRegularExpression>
#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// A project of std::nullopt makes the connection global. The file may be relative: it is then
// looked up under the folder given to DbAccess or DbPool::acquire, not under projectPath, as
// poolKeysAndSharing() shows.
DbConnectionConfig sqliteConfig(const QString &id, const QString &name, const QString &file,
                                std::optional<QString> project)
{
    DbConnectionConfig c;
    c.id = id;
    c.name = name;
    c.driver = QStringLiteral("sqlite");
    c.file = file;
    c.projectPath = std::move(project);
    return c;
}

// Elapsed times vary; everything else is compared exactly.
QString masked(QString text)
{
    // The dots on both sides belong to the pattern, so "1 row · 12ms · main" becomes "1 row · Nms
    // · main" while the "60s" of a timeout message stays as it is.
    static const QRegularExpression ms(QStringLiteral("· \\d+ms ·"));
    return text.replace(ms, QStringLiteral("· Nms ·"));
}

QString repeated(QChar c, int n)
{
    // QString takes the count first and the character second, the reverse of this helper's
    // parameters.
    return QString(n, c);
}

// A project with app.db (items 1..1000, children) and a global, empty other.db.
class Fixture {
public:
    // The limit is how long a statement may run, and destructive lets TRUNCATE and the like
    // through. No table exists yet after construction; seed() makes them.
    explicit Fixture(std::chrono::milliseconds limit = DbAccess::kLimit, bool destructive = false)
    {
        // SQLite takes a zero-length file as an empty database. The files must exist beforehand,
        // because opening a missing one is an error, see failuresOfTheOpen().
        dir.write(QStringLiteral("app.db"), "");
        dir.write(QStringLiteral("other.db"), "");
        // One config of each kind: "main" belongs to the project and has a relative file, "other"
        // is global and has a full path.
        configs = {sqliteConfig(QStringLiteral("main-id"), QStringLiteral("main"), QStringLiteral("app.db"), dir.path()),
                   sqliteConfig(QStringLiteral("other-id"), QStringLiteral("other"), dir.filePath("other.db"),
                                std::nullopt)};
        // DbAccess gets the pool as a plain pointer and does not own it, so the pool has to
        // outlive access and the tools made from it.
        access = std::make_shared<const DbAccess>(configs, std::make_shared<SecretStore>(), &pool, dir.path(),
                                                  destructive, limit);
        tools = dbTools(access, false);
    }

    // The index follows the order in which dbTools() returns the tools: 0 reads rows, 1 shows the
    // schema, 2 writes. An exception thrown by the tool comes out of waitTask and reaches the
    // test.
    ToolResult call(int tool, const char *json)
    {
        return waitTask(tools[tool]->execute(ToolArgs::parse(json), ToolContext{}));
    }
    ToolResult query(const char *json) { return call(0, json); }
    ToolResult schema(const char *json) { return call(1, json); }
    ToolResult execute(const char *json) { return call(2, json); }

    void seed()
    {
        QCOMPARE(execute("{\"sql\":\"CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)\"}").isError, false);
        // The recursive part counts x from 1 to 1000. The table is empty and id is SQLite's row
        // id, so ids are handed out in the same order and id 2 gets the name "item 2", which
        // queryTexts() relies on.
        const ToolResult filled = execute(
            "{\"sql\":\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1000) INSERT INTO items(name) SELECT 'item ' || x FROM c\"}");
        QCOMPARE(masked(filled.content), QStringLiteral("OK: 1000 rows affected · Nms · main"));
        // Each constraint has a check that depends on it: UNIQUE gives the automatic index and
        // REFERENCES the foreign key in schemaTexts(), and NOT NULL makes the insert in
        // executeTexts() fail.
        QCOMPARE(execute("{\"sql\":\"CREATE TABLE children (id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id), code TEXT DEFAULT 'x' UNIQUE)\"}")
                     .isError,
                 false);
    }

    // Members are destroyed in reverse order, so the order here matters: tools and access go
    // before the pool they point to, and the folder with the database files goes last.
    TempDir dir;
    // Thirty idle seconds are far more than a test with a one-second limit needs, so an empty pool
    // right after a timeout means the connection was dropped, not that it expired.
    DbPool pool{std::chrono::seconds(30)};
    QList<DbConnectionConfig> configs;
    std::shared_ptr<const DbAccess> access;
    std::vector<std::shared_ptr<Tool>> tools;
};

// A connection whose statements never answer in time and whose cancel reaches nobody.
class StuckDriver final : public DbDriver {
public:
    explicit StuckDriver(std::shared_ptr<int> closes) : m_closes(std::move(closes)) {}
    // The job is ignored, so a cancel has no effect here. The result below is reached only after
    // hang() has run its full time.
    QCoro::Task<QueryResult> query(QString, std::optional<int>, std::shared_ptr<DbJob>) override
    {
        co_await hang();
        co_return QueryResult{};
    }
    QCoro::Task<qint64> execute(QString, std::shared_ptr<DbJob>) override
    {
        co_await hang();
        co_return 1;
    }
    QCoro::Task<QList<TableEntry>> tables(std::shared_ptr<DbJob>) override { co_return {}; }
    QCoro::Task<std::optional<TableSchema>> describe(QString, std::shared_ptr<DbJob>) override { co_return {}; }
    QCoro::Task<> close() override
    {
        ++*m_closes;
        co_return;
    }

private:
    // The timer lives in the coroutine's frame and stays alive while it is awaited. The 60 seconds
    // must stay well above the one-second limit that the tests set, or the statement would end
    // before it times out.
    static QCoro::Task<> hang()
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::chrono::seconds(60));
        co_await timer;
    }
    std::shared_ptr<int> m_closes;
};

// Both parameters are taken by value because the coroutine still needs them after it has been
// suspended. Even a zero delay goes through the event loop, so the open does not finish inside the
// call that starts it.
QCoro::Task<std::shared_ptr<DbDriver>> openStuck(std::shared_ptr<int> closes, std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    co_return std::make_shared<StuckDriver>(closes);
}

DbPool::Opener stuckOpener(std::shared_ptr<int> closes, std::chrono::milliseconds delay = {})
{
    // The lambda is not a coroutine itself. It hands copies of its captures to openStuck(), so a
    // suspended open does not depend on the lambda object still being there.
    return [closes, delay](DbConnectionConfig, QString, std::optional<QString>) { return openStuck(closes, delay); };
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and "_data" at its end.
// Fixtures are built inside the test functions, so no row sees what another row wrote.
class TestDbTools : public QObject {
    Q_OBJECT
private slots:
    void queryTexts_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("content");
        // What a cell does to its value: a line break becomes a space, a pipe gets a backslash so
        // that it does not end the column, NULL is written out, 2.0 keeps its decimal, and a blob
        // is shown in hex after \x. Text of 80 characters stays whole; longer text keeps 79 and
        // ends in an ellipsis, 80 in all.
        const QString cells = QStringLiteral("| a b\\|c | NULL | 1.5 | 2.0 | 7 | \\x01ff | %1 | %2… |")
                                  .arg(repeated('x', 80), repeated('x', 79));
        // A limit below one is raised to one instead of returning nothing or being refused.
        QTest::newRow("limit 0 asks for one row")
            << "{\"sql\":\"SELECT id FROM items ORDER BY id\",\"limit\":0}"
            << "| id |\n|---|\n| 1 |\n\n1 row · Nms · main";
        QTest::newRow("one row") << "{\"sql\":\"SELECT name FROM items WHERE id = 2\"}"
                                 << "| name |\n|---|\n| item 2 |\n\n1 row · Nms · main";
        // The header and its rule are printed even without rows, so the caller still learns the
        // column names. The semicolon at the end is accepted.
        QTest::newRow("zero rows") << "{\"sql\":\"SELECT id, name FROM items WHERE id < 0;\"}"
                                   << "| id | name |\n|---|---|\n\n0 rows · Nms · main";
        // hex(zeroblob(40)) gives 80 zeros, two for each byte, and replace() turns them into 80 x.
        // That is exactly the widest cell; the added y makes 81 characters, so the last x and the
        // y give way to the ellipsis.
        QTest::newRow("cells")
            << "{\"sql\":\"SELECT 'a' || char(10) || 'b|c' AS t, NULL AS n, 1.5 AS r, 2.0 AS d, 7 AS i, x'01ff' AS b, replace(hex(zeroblob(40)),'0','x') AS w80, replace(hex(zeroblob(40)),'0','x') || 'y' AS w81\"}"
            << "| t | n | r | d | i | b | w80 | w81 |\n|---|---|---|---|---|---|---|---|\n" + cells
                   + "\n\n1 row · Nms · main";
        QTest::newRow("guard") << "{\"sql\":\"SELECT 1; DELETE FROM items\"}" << "Error: only one statement per call";
        // SQLite's own message is passed on after the "Error: " prefix, so the caller can correct
        // the statement.
        QTest::newRow("error of the database")
            << "{\"sql\":\"SELECT nope FROM items\"}" << "Error: no such column: nope";
    }
    void queryTexts()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, content);
        Fixture f;
        f.seed();
        // The temporary byte array lives until the end of this statement, and query() waits for
        // the tool inside it, so the pointer stays valid for the whole call.
        const ToolResult result = f.query(arguments.toUtf8().constData());
        QCOMPARE(masked(result.content), content);
        // The error flag is derived from the expected text, so a row needs no column of its own
        // for it.
        QCOMPARE(result.isError, content.startsWith(QLatin1String("Error: ")));
    }

    void rowLimits_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("rows");
        // Without a limit argument 50 rows are returned, and a larger wish is capped at 500.
        // Neither is marked as cut, although the table has 1000 rows.
        QTest::newRow("absent") << "{\"sql\":\"SELECT id FROM items\"}" << "\n\n50 rows · Nms · main" << 50;
        QTest::newRow("10000") << "{\"sql\":\"SELECT id FROM items\",\"limit\":10000}"
                               << "\n\n500 rows · Nms · main" << 500;
        // The statement's own LIMIT stays, so the database has more than 20 rows to give. The tool
        // stops at its own limit and says so.
        QTest::newRow("own LIMIT 1000") << "{\"sql\":\"SELECT id FROM items LIMIT 1000\",\"limit\":20}"
                                        << "\n\n20 rows (cut at 20) · Nms · main" << 20;
        // Exactly as many rows as the limit allows is no cut, so the note must be missing here.
        QTest::newRow("within the limit") << "{\"sql\":\"SELECT id FROM items WHERE id <= 3\",\"limit\":3}"
                                          << "\n\n3 rows · Nms · main" << 3;
    }
    void rowLimits()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, tail);
        QFETCH(int, rows);
        Fixture f;
        f.seed();
        const QString content = masked(f.query(arguments.toUtf8().constData()).content);
        QVERIFY2(content.endsWith(tail), qPrintable(content.right(60)));
        // The header and the rule end in two line breaks, each row adds one, and the empty line
        // before the summary adds the last: for 50 rows that is 2 + 50 + 1 = 53.
        QCOMPARE(content.count(QLatin1Char('\n')), 2 + rows + 1);
    }

    void limitThatIsNoNumberFailsTheCall()
    {
        Fixture f;
        f.seed();
        // The string "5" is not converted to a number. The call throws and gives no error result,
        // unlike a refused statement, which returns with isError set.
        QVERIFY_THROWS_EXCEPTION(std::exception, f.query("{\"sql\":\"SELECT 1\",\"limit\":\"5\"}"));
    }

    void schemaTexts()
    {
        Fixture f;
        f.seed();
        // The children table comes first although seed() creates items first, so the list is not
        // in order of creation.
        QCOMPARE(f.schema("{}").content,
                 QStringLiteral("| table | rows (est.) |\n|---|---|\n| children | 0 |\n| items | 1000 |"));
        // Spaces around the name are trimmed. The id column shows "yes" under null because it was
        // declared without NOT NULL, and the default is printed as SQL text with its quotes. The
        // UNIQUE column appears as the index that SQLite makes for it.
        QCOMPARE(f.schema("{\"table\":\" children \"}").content,
                 QStringLiteral("Table children\n\n"
                                "| column | type | null | key | default | extra |\n"
                                "|---|---|---|---|---|---|\n"
                                "| id | INTEGER | yes | PRI |  |  |\n"
                                "| item_id | INTEGER | no |  |  |  |\n"
                                "| code | TEXT | yes |  | 'x' |  |\n\n"
                                "Indexes:\n  sqlite_autoindex_children_1 unique\n\n"
                                "Foreign keys:\n  item_id → items.id"));
        // With no index and no foreign key those two sections are left out altogether, headings
        // included.
        QCOMPARE(f.schema("{\"table\":\"items\"}").content,
                 QStringLiteral("Table items\n\n| column | type | null | key | default | extra |\n|---|---|---|---|---|---|\n"
                                "| id | INTEGER | yes | PRI |  |  |\n| name | TEXT | yes |  |  |  |"));
        // After the C++ and JSON escapes are undone, the second name is a"b. A space or either
        // kind of quote is enough for a refusal.
        for (const char *bad : {"{\"table\":\"two words\"}", "{\"table\":\"a\\\"b\"}", "{\"table\":\"x'y\"}"}) {
            const ToolResult refused = f.schema(bad);
            QCOMPARE(refused.content, QStringLiteral("Error: table must be a plain identifier"));
            QVERIFY(refused.isError);
        }
        // A dot passes the identifier check, but the whole text is looked up as one table name. It
        // is not split into schema and table, so items is not found this way.
        QCOMPARE(f.schema("{\"table\":\"main.items\"}").content, QStringLiteral("Error: No table \"main.items\" in main."));
        // Quotes and backslashes in a name reach SQLite inside one quoted identifier.
        QVERIFY(!f.execute("{\"sql\":\"CREATE TABLE \\\"q\\\"\\\"\\\\x'\\\" (v INTEGER)\"}").isError);
        // The tool would refuse this name, so the test takes the driver from the pool and calls
        // describe() directly. The name, once unescaped, is q"\x'.
        const auto driver = waitTask(f.pool.acquire(f.configs[0], QString(), f.dir.path()));
        const auto odd = waitTask(driver->describe(QStringLiteral("q\"\\x'")));
        // This check has to come before odd is dereferenced, since an empty optional has no
        // columns to read.
        QVERIFY(odd);
        QCOMPARE(odd->columns.value(0).name, QStringLiteral("v"));
        // Had the name been cut at its quote, the lookup above would have asked for q. No such
        // table exists, and describe() answers with an empty optional, not an exception.
        QVERIFY(!waitTask(driver->describe(QStringLiteral("q"))));
        // seed() writes to main alone, so other.db is still empty. A database without tables is a
        // normal answer and no error.
        const ToolResult empty = f.schema("{\"connection\":\"other\"}");
        QCOMPARE(empty.content, QStringLiteral("No tables in other."));
        QVERIFY(!empty.isError);
    }

    void executeTexts()
    {
        Fixture f;
        f.seed();
        QCOMPARE(masked(f.execute("{\"sql\":\"/* fix */ UPDATE items SET name = 'one' WHERE id = 1;\"}").content),
                 QStringLiteral("OK: 1 row affected · Nms · main"));
        // Section 2 is the third line, the first row after the header and the rule. Reading it
        // back shows that the write is visible to the query tool.
        QCOMPARE(f.query("{\"sql\":\"SELECT name FROM items WHERE id = 1\"}").content.section('\n', 2, 2),
                 QStringLiteral("| one |"));
        // The update before this one changed a row, so the 0 also shows that an earlier count is
        // not carried over to a statement that changes no rows.
        QCOMPARE(masked(f.execute("{\"sql\":\"CREATE TABLE t2 (a INTEGER)\"}").content),
                 QStringLiteral("OK: 0 rows affected · Nms · main"));
        const QString blocked = QStringLiteral("Error: DROP DATABASE / TRUNCATE are blocked. The user can turn on "
                                               "\"destructive SQL\" in Settings → Tools → Database.");
        // SQLite has no TRUNCATE statement, so this text can only come from the check made before
        // the database is asked. DROP TABLE is not part of the block and runs.
        QCOMPARE(f.execute("{\"sql\":\"TRUNCATE items\"}").content, blocked);
        QCOMPARE(masked(f.execute("{\"sql\":\"DROP TABLE t2\"}").content), QStringLiteral("OK: 0 rows affected · Nms · main"));
        QCOMPARE(f.execute("{\"sql\":\"DELETE FROM items; DELETE FROM children\"}").content,
                 QStringLiteral("Error: only one statement per call"));
        QCOMPARE(f.execute("{\"sql\":\"-- nothing\"}").content, QStringLiteral("Error: sql is empty"));
        // A failed write leaves nothing behind.
        QVERIFY(f.execute("{\"sql\":\"INSERT INTO children (id, item_id) VALUES (1, NULL)\"}").isError);
        QCOMPARE(f.schema("{}").content.section('\n', 2, 2), QStringLiteral("| children | 0 |"));

        // With destructive SQL turned on the statement gets as far as SQLite, and SQLite's syntax
        // error is the proof that it was let through.
        Fixture allowed(DbAccess::kLimit, true);
        const ToolResult truncate = allowed.execute("{\"sql\":\"TRUNCATE items\"}");
        QVERIFY(truncate.isError);
        QVERIFY2(truncate.content.contains(QLatin1String("syntax error")), qPrintable(truncate.content));

        // What the user sees before allowing a call is the driver and file as an SQL comment, then
        // the statement. Without a connection argument main is used. An unknown connection drops
        // the comment line but does not fail, and a missing statement gives an empty text.
        QCOMPARE(waitTask(f.tools[2]->permissionDetail(ToolArgs::parse("{\"sql\":\"DELETE FROM items\"}"))),
                 QStringLiteral("-- sqlite · app.db\nDELETE FROM items"));
        QCOMPARE(waitTask(f.tools[2]->permissionDetail(ToolArgs::parse("{\"sql\":\"X\",\"connection\":\"nope\"}"))),
                 QStringLiteral("X"));
        QCOMPARE(waitTask(f.tools[0]->permissionDetail(ToolArgs::parse("{\"connection\":\"main\"}"))), QString());
        // The two tools start out differently: writes ask first, reads are allowed.
        QCOMPARE(f.tools[2]->defaultTiers(), (TierMap{{QString(), Tier::ask}}));
        QCOMPARE(f.tools[0]->defaultTiers(), (TierMap{{QString(), Tier::allow}}));
    }

    void pickingConnections()
    {
        Fixture f;
        f.seed();
        // A connection is found by its id or its name, ignoring case and surrounding spaces. An
        // empty string counts as no choice and leads to main, whose table list has a header line.
        // An unknown name is refused and the answer lists the names to choose from.
        QCOMPARE(f.schema("{\"connection\":\"OTHER-ID\"}").content, QStringLiteral("No tables in other."));
        QCOMPARE(f.schema("{\"connection\":\" Other \"}").content, QStringLiteral("No tables in other."));
        QCOMPARE(f.schema("{\"connection\":\"\"}").content.section('\n', 0, 0), QStringLiteral("| table | rows (est.) |"));
        QCOMPARE(f.query("{\"sql\":\"SELECT 1\",\"connection\":\"nope\"}").content,
                 QStringLiteral("Error: Unknown connection. Available: main, other."));

        // Both messages end in this text. Only the part before it differs: "for this project"
        // appears when DbAccess was given a project folder.
        const QString none = QStringLiteral(". Add one in Settings → Tools → Database (Laravel projects can be detected "
                                            "from .env).");
        DbPool pool;
        const auto project = dbTools(std::make_shared<const DbAccess>(QList<DbConnectionConfig>{}, nullptr, &pool,
                                                                      f.dir.path(), false),
                                     false);
        QCOMPARE(waitTask(project[1]->execute(ToolArgs::object(), ToolContext{})).content,
                 QStringLiteral("Error: No database connection is configured for this project") + none);
        const DbAccess global({}, nullptr, &pool, std::nullopt, false);
        QCOMPARE(global.noConnectionMessage(), QStringLiteral("No database connection is configured") + none);
    }

    void failuresOfTheOpen()
    {
        Fixture f;
        DbConnectionConfig noFile = sqliteConfig("a", "a", QString(), std::nullopt);
        // An empty QString would still count as a file that is set. reset() leaves the optional
        // without a value, which is the case this test needs.
        noFile.file.reset();
        // This config has no file either, yet the error expected below is about its driver.
        DbConnectionConfig oracle = noFile;
        oracle.id = oracle.name = QStringLiteral("oracle");
        oracle.driver = QStringLiteral("oracle");
        DbConnectionConfig missing = sqliteConfig("m", "missing", QStringLiteral("gone.db"), std::nullopt);
        DbPool pool;
        const auto tools = dbTools(std::make_shared<const DbAccess>(QList<DbConnectionConfig>{noFile, oracle, missing},
                                                                    nullptr, &pool, f.dir.path(), false),
                                   false);
        const auto schemaOf = [&](const char *name) {
            return waitTask(tools[1]->execute(ToolArgs{{"connection", name}}, ToolContext{})).content;
        };
        QCOMPARE(schemaOf("a"), QStringLiteral("Error: Bad state: sqlite connection has no file"));
        QCOMPARE(schemaOf("oracle"), QStringLiteral("Error: Bad state: unknown driver oracle"));
        QVERIFY(schemaOf("missing").startsWith(QStringLiteral("Error: SQLite file not found: ")));
        // A failed open leaves no entry behind, so the pool does not hand out a broken connection
        // later.
        QCOMPARE(pool.size(), 0);
        // The SQLite file was not made by the read-only open.
        QVERIFY(!f.dir.exists(QStringLiteral("gone.db")));
    }

    // A million rows asked for five: the rest is never produced, and the next call is served.
    void sqliteRowsPastTheLimitAreNotRead()
    {
        Fixture f;
        // The statement brings its own LIMIT of a million, so the database is not told to stop at
        // five; the reader has to stop by itself.
        const ToolResult cut = f.query("{\"sql\":\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                       "WHERE x < 1000000) SELECT x FROM c LIMIT 1000000\",\"limit\":5}");
        QCOMPARE(masked(cut.content),
                 QStringLiteral("| x |\n|---|\n| 1 |\n| 2 |\n| 3 |\n| 4 |\n| 5 |\n\n5 rows (cut at 5) · Nms · main"));
        QCOMPARE(masked(f.query("{\"sql\":\"SELECT 1 AS one\"}").content),
                 QStringLiteral("| one |\n|---|\n| 1 |\n\n1 row · Nms · main"));
    }

    // A query still running at the limit is stopped; its connection is not handed out again, and the
    // next call gets a fresh one.
    void longSqliteQueryIsInterrupted()
    {
        // One second keeps the test short. The "60s" in the expected message is fixed text and
        // does not follow this value.
        Fixture f(std::chrono::seconds(1));
        // count(*) gives its single row only after two billion steps, so the row limit cannot end
        // this query and only an interrupt can.
        const ToolResult slow = f.query(
            "{\"sql\":\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c\"}");
        QCOMPARE(slow.content, QStringLiteral("Error: Query timed out after 60s. TIMEOUT"));
        QVERIFY(slow.meta.timedOut);
        QCOMPARE(f.pool.size(), 0);
        QCOMPARE(masked(f.query("{\"sql\":\"SELECT 1 AS one\"}").content),
                 QStringLiteral("| one |\n|---|\n| 1 |\n\n1 row · Nms · main"));
    }

    // Without word from the server after the cancel, nobody can tell whether the write committed.
    void unconfirmedWriteDropsTheConnection()
    {
        auto closes = std::make_shared<int>(0);
        DbPool pool(DbPool::kIdleTime, stuckOpener(closes));
        // The file x.db does not exist and need not: stuckOpener() ignores the config it is given.
        DbConnectionConfig config = sqliteConfig("s", "stuck", QStringLiteral("x.db"), std::nullopt);
        const auto tools = dbTools(std::make_shared<const DbAccess>(QList<DbConnectionConfig>{config}, nullptr, &pool,
                                                                    std::nullopt, false, std::chrono::seconds(1)),
                                   false);
        const ToolResult result = waitTask(tools[2]->execute(ToolArgs{{"sql", "UPDATE t SET a = 1"}}, ToolContext{}));
        QCOMPARE(result.content, QStringLiteral("Error: Statement timed out after 60s; it may have been committed. TIMEOUT"));
        QVERIFY(result.meta.timedOut);
        QCOMPARE(pool.size(), 0);
        // The entry leaves the pool before the result arrives, but the close may still be running
        // then, so the test keeps polling until it has been counted.
        QTRY_COMPARE(*closes, 1);
        // The pool is empty, so this call opens a second stuck driver. A read cannot have
        // committed anything, and its message leaves out that warning.
        const ToolResult query = waitTask(tools[0]->execute(ToolArgs{{"sql", "SELECT 1"}}, ToolContext{}));
        QCOMPARE(query.content, QStringLiteral("Error: Query timed out after 60s. TIMEOUT"));
    }

    // An open that ends after closeAll is closed, not left outside the pool.
    void openEndingAfterCloseAll()
    {
        auto closes = std::make_shared<int>(0);
        DbPool pool(DbPool::kIdleTime, stuckOpener(closes, std::chrono::milliseconds(300)));
        const DbConnectionConfig config = sqliteConfig("s", "stuck", QStringLiteral("x.db"), std::nullopt);
        // A QCoro task starts running when it is called, so the open is already under way, with
        // 300 ms to go, when closeAll() is called.
        auto opening = pool.acquire(config, QString(), std::nullopt);
        waitTask(pool.closeAll());
        // The caller that was waiting gets a DbError instead of a driver, and the count of 1 shows
        // that the late driver was closed.
        QVERIFY_THROWS_EXCEPTION(DbError, waitTask(std::move(opening)));
        QCOMPARE(pool.size(), 0);
        QCOMPARE(*closes, 1);
    }

    void poolKeysAndSharing()
    {
        TempDir dir;
        dir.write(QStringLiteral("a/app.db"), "");
        dir.write(QStringLiteral("b/app.db"), "");
        int opens = 0;
        // The opener counts and then does the real open. It holds a reference to opens, which is
        // declared before the pool and so outlives it.
        DbPool pool(std::chrono::milliseconds(300),
                    [&opens](DbConnectionConfig c, QString p, std::optional<QString> root) {
                        ++opens;
                        return DbDriver::open(std::move(c), std::move(p), std::move(root));
                    });
        // Relative to the folder the chat works in, not to the config's own folder.
        const DbConnectionConfig config = sqliteConfig("id", "n", QStringLiteral("app.db"), QStringLiteral("/nowhere"));
        // Both calls are made before either is awaited, so the second finds the first still
        // opening. It must join that open: one open in total and the same driver for both.
        auto first = pool.acquire(config, QString(), dir.filePath("a"));
        auto second = pool.acquire(config, QString(), dir.filePath("a"));
        const auto one = waitTask(std::move(first));
        const auto two = waitTask(std::move(second));
        QCOMPARE(opens, 1);
        QCOMPARE(two, one);
        // The config is the same, but its relative file now means b/app.db. The folder is
        // therefore part of the key, or two projects would share one database.
        const auto other = waitTask(pool.acquire(config, QString(), dir.filePath("b")));
        QVERIFY(other != one);
        QCOMPARE(pool.size(), 2);

        QVERIFY(DbPool::keyOf(config, "a", std::nullopt) != DbPool::keyOf(config, "b", std::nullopt));
        DbConnectionConfig edited = config;
        // Even a new name gives another key, so an edited config does not get the connection that
        // was opened for the old one.
        edited.name = QStringLiteral("renamed");
        QVERIFY(DbPool::keyOf(config, "a", std::nullopt) != DbPool::keyOf(edited, "a", std::nullopt));
        QVERIFY(DbPool::keyOf(config, "a", std::nullopt).startsWith(QLatin1String("id|null|")));

        // Unused, they are closed after the idle period.
        QTRY_COMPARE_WITH_TIMEOUT(pool.size(), 0, 10000);
        // Idle closing did not wait for the drivers still held in this test. closeAll() on the
        // empty pool does no harm, and the pool can be used again: the open for a, the one for b
        // and this new one make three.
        waitTask(pool.closeAll());
        const auto fresh = waitTask(pool.acquire(config, QString(), dir.filePath("a")));
        QCOMPARE(opens, 3);
        waitTask(pool.releaseConnection(QStringLiteral("id")));
        QCOMPARE(pool.size(), 0);
        // The test still holds the driver, but releasing the connection closed it, so a query on
        // it throws.
        QVERIFY_THROWS_EXCEPTION(std::exception, waitTask(fresh->query(QStringLiteral("SELECT 1"))));
    }
};

// The guiless main creates a QCoreApplication, whose event loop the timers and coroutines need.
// The moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDbTools)
#include "tst_db_tools.moc"
