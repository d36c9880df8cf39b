/*
 * Runs the database tools against live PostgreSQL and MariaDB servers and checks both the text
 * they answer with and what is left on the server. A test builds a Server, which stores the
 * password, wires the tools to a pool of its own and opens an observer session outside that pool.
 * Statements under test go through the tools and the pool, while the observer prepares tables,
 * ends sessions and counts what remains. Session counts are shared by whoever uses the same
 * database user, so init waits for leftovers to go before a test starts.
 */
#include "core/platform/secret_store.h"
#include "service_required.h"
#include "tools/db/db_access.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "tools/db/db_tools.h"
#include "tools/db/mysql_driver.h"
#include "tools/db/postgres_driver.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::waitTask;

// PostgreSQL and MariaDB as scripts/test-env.sh starts them (user kv, password kvpw, database kvtest),
// with the password in the session's keyring.
namespace {

// Gives the port from the environment, or nothing when the variable is unset or not a number: an
// unset variable reads as an empty array, and toInt then clears ok. Any driver other than
// "postgres" gets the MariaDB port.
std::optional<int> portOf(const QString &driver)
{
    const QByteArray value = qgetenv(driver == QLatin1String("postgres") ? "KV_PG_PORT" : "KV_MARIADB_PORT");
    bool ok = false;
    const int port = value.toInt(&ok);
    return ok ? std::optional<int>(port) : std::nullopt;
}

// The id joins the given prefix and the driver, so "kv" and "postgres" give "kv-postgres". The
// name is fixed to "main", which is why the expected answers end in "· main".
DbConnectionConfig serverConfig(const QString &driver, int port, const QString &id = QStringLiteral("srv"))
{
    DbConnectionConfig c;
    c.id = id + QLatin1Char('-') + driver;
    c.name = QStringLiteral("main");
    c.driver = driver;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port;
    c.database = QStringLiteral("kvtest");
    c.user = QStringLiteral("kv");
    return c;
}

// Replaces the elapsed time so that answers can be compared whole: "OK: 1 row affected · 12ms ·
// main" becomes "OK: 1 row affected · Nms · main". The pattern needs the dots on both sides, so a
// figure such as "5ms" within a cell is left alone.
QString masked(QString text)
{
    static const QRegularExpression ms(QStringLiteral("· \\d+ms ·"));
    return text.replace(ms, QStringLiteral("· Nms ·"));
}

bool isPostgres(const QString &driver)
{
    return driver == QLatin1String("postgres");
}

// One server: tools over a private pool, and a separate blocking session that looks on and sets up.
class Server {
public:
    // The initializers follow the declaration order of the members: driver is moved in first, and
    // config then reads this->driver because the parameter of the same name is already emptied.
    // Reordering those members would change what config sees.
    Server(QString driver, int port, std::chrono::milliseconds limit = DbAccess::kLimit,
           std::chrono::milliseconds idle = DbPool::kIdleTime, std::chrono::milliseconds checkAfter = DbPool::kCheckAfter,
           const QString &user = QStringLiteral("kv"))
        : driver(std::move(driver)), config(serverConfig(this->driver, port, user)), pool(idle, {}, checkAfter)
    {
        // serverConfig took the user only as the prefix of the id and filled in "kv" as the user,
        // so the real one is set here. With the user in the id, the superuser's password gets a
        // key of its own.
        config.user = user;
        // Stored before any tool runs, since the access object is given a SecretStore and no
        // password. The wait makes sure the write has ended first.
        waitTask(SecretStore().write(DbKeys::password(config.id), QStringLiteral("kvpw")));
        // The access object keeps the address of this Server's pool, so the pool has to outlive
        // its use. It is declared before access and tools, and members are destroyed in reverse
        // order.
        access = std::make_shared<const DbAccess>(QList<DbConnectionConfig>{config}, std::make_shared<SecretStore>(),
                                                  &pool, std::nullopt, false, limit);
        tools = dbTools(access, false);
        // The observer is opened straight from the driver class with the password in hand. It
        // takes no place in the pool, so pool.size() and the closing of idle sessions do not touch
        // it.
        DbConnectionConfig observerConfig = config;
        if (isPostgres(this->driver))
            observer = PostgresDriver::open(observerConfig, QStringLiteral("kvpw"));
        else
            observer = MySqlDriver::open(observerConfig, QStringLiteral("kvpw"));
    }
    // Closing is waited for in the destructor body, while access, tools and observer still exist.
    // A test that has already called closeAll reaches it a second time here, so a repeated call
    // has to work.
    ~Server() { waitTask(pool.closeAll()); }

    // Runs one tool by its position in the list: 0 queries, 1 describes the schema and 2 executes.
    // The order in which dbTools returns them is therefore part of what these tests rely on. The
    // wait blocks the test until the answer is there.
    ToolResult call(int tool, const QString &json)
    {
        return waitTask(tools[tool]->execute(ToolArgs::parse(json.toStdString()), ToolContext{}));
    }
    // The statement travels as JSON text and is parsed again in call, so quotes, backslashes and
    // line breaks in the SQL are escaped on the way and arrive unchanged.
    ToolResult query(const QString &sql) { return call(0, QString::fromStdString(ToolArgs{{"sql", sql.toStdString()}}.dump())); }
    ToolResult schema(const QString &table)
    {
        return call(1, QString::fromStdString(ToolArgs{{"table", table.toStdString()}}.dump()));
    }
    ToolResult execute(const QString &sql)
    {
        return call(2, QString::fromStdString(ToolArgs{{"sql", sql.toStdString()}}.dump()));
    }
    // Runs on the observer, past the checks and the time limit of the tools. The statements go in
    // list order, so a DROP has to stand before the CREATE that needs the name.
    void setUp(const QStringList &statements)
    {
        for (const QString &sql : statements)
            (void)observer->execute(sql);
    }
    // The first cell of the first row as a number. An empty result gives 0 as well, because
    // value(0) falls back to an empty row and an empty variant, so a 0 alone does not tell "none
    // counted" from "no row".
    qint64 scalar(const QString &sql) { return observer->query(sql, std::nullopt).rows.value(0).value(0).toLongLong(); }
    // Sessions of this test's pools, not the observer's own.
    qint64 sessions()
    {
        // Counts by user and application name, leaving out the session that asks. Other pools of
        // the same user count too, which is why a test may see sessions it did not open unless the
        // earlier ones have gone.
        if (isPostgres(driver))
            return scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = '%1' AND "
                                         "application_name = 'korvane' AND pid <> pg_backend_pid()").arg(config.user));
        // There is no application name in this filter, so any other session of the user counts.
        // One that has been killed but is still listed is left out, or waiting for zero could take
        // longer than the session is usable.
        return scalar(QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE user = '%1' AND "
                                     "id <> CONNECTION_ID() AND command <> 'Killed'").arg(config.user));
    }

    QString driver;
    DbConnectionConfig config;
    DbPool pool;
    std::shared_ptr<const DbAccess> access;
    std::vector<std::shared_ptr<Tool>> tools;
    std::unique_ptr<DbConnection> observer;
};

// Gives one row per server for the _data functions, which Qt Test runs before the test of the same
// name. The row called "mariadb" carries the driver string "mysql", and that string is what portOf
// and isPostgres compare.
void addServers()
{
    QTest::addColumn<QString>("driver");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mysql");
}

// The superuser of a server, as scripts/test-databases.sh names it.
std::optional<QString> superuserOf(const QString &driver)
{
    // An unset variable and an empty one both read as an empty string, and both mean there is no
    // superuser.
    const QString name = qEnvironmentVariable(isPostgres(driver) ? "KV_PG_SUPERUSER" : "KV_MARIADB_SUPERUSER");
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
}

// A macro because it declares port in the calling function, where the lines after it dereference
// it. It can stand only once in a scope, and the requirement check has to leave the test when port
// is empty.
#define SERVER_OR_SKIP(driver)                                                                                         \
    const auto port = portOf(driver);                                                                                  \
    KV_REQUIRE_SERVICE(port, driver == QLatin1String("postgres") ? "postgres" : "mariadb",                             \
                       "the server is not running here (scripts/test-env.sh starts it)");

} // namespace

class TestDbServers : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Every test starts from the sessions it makes itself.
        for (const QString driver : {QStringLiteral("postgres"), QStringLiteral("mysql")}) {
            // A server without a port is passed over here, so running just one of the two still
            // works.
            if (const auto port = portOf(driver)) {
                // This Server makes no tool call, so its own pool opens nothing and the sessions
                // it counts were left by others. Only those of the user "kv" are seen; the
                // superuser test waits for its own sessions at its end.
                Server s(driver, *port);
                QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
            }
        }
    }

    void operations_data() { addServers(); }
    void operations()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        const bool pg = isPostgres(driver);
        // The child goes first, since a table that a foreign key refers to cannot be dropped
        // before the one that refers to it.
        s.setUp({QStringLiteral("DROP TABLE IF EXISTS kv_child"), QStringLiteral("DROP TABLE IF EXISTS kv_parent"),
                 QStringLiteral("DROP TABLE IF EXISTS kv_items")});

        const QString create = pg ? QStringLiteral("CREATE TABLE kv_items (id INT PRIMARY KEY, name VARCHAR(40) UNIQUE, "
                                                   "price DOUBLE PRECISION, flag BOOLEAN, data BYTEA, note TEXT)")
                                  : QStringLiteral("CREATE TABLE kv_items (id INT PRIMARY KEY, name VARCHAR(40) UNIQUE, "
                                                   "price DOUBLE, flag BOOLEAN, data BLOB, note TEXT)");
        QCOMPARE(masked(s.execute(create).content), QStringLiteral("OK: 0 rows affected · Nms · main"));
        // The two literals store the same values. PostgreSQL keeps a backslash in a plain string
        // as it is, while MariaDB treats it as an escape and needs it doubled, so both end up with
        // a'b\c. The two bytes are written as '\x01ff' for BYTEA and x'01ff' for BLOB.
        const QString insert = pg ? QStringLiteral("INSERT INTO kv_items VALUES (1, 'a''b\\c', 1.5, true, '\\x01ff', NULL), "
                                                   "(2, 'two', 2, false, NULL, 'x')")
                                  : QStringLiteral("INSERT INTO kv_items VALUES (1, 'a''b\\\\c', 1.5, true, x'01ff', NULL), "
                                                   "(2, 'two', 2, false, NULL, 'x')");
        QCOMPARE(masked(s.execute(insert).content), QStringLiteral("OK: 2 rows affected · Nms · main"));
        QCOMPARE(masked(s.execute(QStringLiteral("UPDATE kv_items SET note = 'y' WHERE id = 2")).content),
                 QStringLiteral("OK: 1 row affected · Nms · main"));

        const QString rows = masked(s.query(QStringLiteral("SELECT id, name, price, flag, data, note FROM kv_items ORDER BY id")).content);
        // The two servers differ only in the flag column: PostgreSQL has a real boolean, while
        // MariaDB stores BOOLEAN as a small integer and gives 1 and 0. The price entered as 2
        // comes back as 2.0, and bytes show as hex after \x on both.
        QCOMPARE(rows, QStringLiteral("| id | name | price | flag | data | note |\n|---|---|---|---|---|---|\n"
                                      "| 1 | a'b\\c | 1.5 | %1 | \\x01ff | NULL |\n"
                                      "| 2 | two | 2.0 | %2 | NULL | y |\n\n2 rows · Nms · main")
                           .arg(pg ? "true" : "1", pg ? "false" : "0"));

        // Past the limit the rest is never read, whether the server streams it or a cursor holds it.
        const auto limited = [&s](const char *sql, int limit) {
            // The limit here is the tool's argument, apart from a LIMIT in the SQL. With two rows
            // in the table, LIMIT 1000 and a limit of 1, one row is shown and the footer says it
            // was cut.
            const ToolArgs args{{"sql", sql}, {"limit", limit}};
            return masked(s.call(0, QString::fromStdString(args.dump())).content);
        };
        QCOMPARE(limited("SELECT id FROM kv_items ORDER BY id LIMIT 1000", 1),
                 QStringLiteral("| id |\n|---|\n| 1 |\n\n1 row (cut at 1) · Nms · main"));
        // SHOW returns many rows and has no LIMIT clause of its own here, so the cut must come
        // from the tool. Only the ending is compared, because the settings listed depend on the
        // server.
        QVERIFY2(limited(pg ? "SHOW ALL" : "SHOW VARIABLES", 2).endsWith(QStringLiteral("\n\n2 rows (cut at 2) · Nms · main")),
                 qPrintable(limited(pg ? "SHOW ALL" : "SHOW VARIABLES", 2)));

        // The values keep the types the client reports.
        const auto driverOf = waitTask(s.pool.acquire(s.config, QStringLiteral("kvpw"), std::nullopt));
        // Queried on the pooled connection itself, because the tool's answer is text and would
        // hide the type of a value.
        const QueryResult typed = waitTask(driverOf->query(QStringLiteral("SELECT id, name, price, flag, data, note FROM kv_items WHERE id = 1")));
        const QVariantList row = typed.rows.value(0);
        QCOMPARE(row.value(0).typeId(), QMetaType::LongLong);
        QCOMPARE(row.value(1).typeId(), QMetaType::QString);
        QCOMPARE(row.value(2).typeId(), QMetaType::Double);
        // The same difference as in the table above, seen as types: a boolean from PostgreSQL, an
        // integer from MariaDB.
        QCOMPARE(row.value(3).typeId(), pg ? QMetaType::Bool : QMetaType::LongLong);
        QCOMPARE(row.value(4).toByteArray(), QByteArray("\x01\xff", 2));
        QVERIFY(row.value(5).isNull());

        // A key over two columns, so the foreign key has two pairs to put in order: pa belongs to
        // a and pb to b.
        s.setUp({QStringLiteral("CREATE TABLE kv_parent (a INT, b INT, PRIMARY KEY (a, b))"),
                 QStringLiteral("CREATE TABLE kv_child (id INT PRIMARY KEY, pa INT, pb INT, code VARCHAR(10), "
                                "CONSTRAINT kv_child_code UNIQUE (code), CONSTRAINT kv_child_fk FOREIGN KEY (pa, pb) "
                                "REFERENCES kv_parent (a, b))")});
        if (pg) {
            // A constraint of the same name on another table in another schema.
            s.setUp({QStringLiteral("DROP SCHEMA IF EXISTS kv_other CASCADE"), QStringLiteral("CREATE SCHEMA kv_other"),
                     QStringLiteral("CREATE TABLE kv_other.p (x INT PRIMARY KEY, z INT, UNIQUE (x, z))"),
                     QStringLiteral("CREATE TABLE kv_other.c (y INT, w INT, CONSTRAINT kv_child_fk FOREIGN KEY (y, w) "
                                    "REFERENCES kv_other.p (x, z))")});
        }
        const auto child = waitTask(driverOf->describe(QStringLiteral("kv_child")));
        QVERIFY(child);
        // Exactly two entries are expected. PostgreSQL lets different tables use the same
        // constraint name, so a lookup by name alone would mix in the columns of kv_other.p and
        // pair columns wrongly.
        QCOMPARE(child->foreignKeys, (QStringList{"pa → kv_parent.a", "pb → kv_parent.b"}));
        QCOMPARE(child->columns.value(0).key, QStringLiteral("PRI"));
        // MariaDB marks the first column of a non-unique index with MUL, and the foreign key
        // brings such an index on (pa, pb). PostgreSQL makes no index for a foreign key, so the
        // key stays empty there.
        QCOMPARE(child->columns.value(1).key, pg ? QString() : QStringLiteral("MUL"));
        QCOMPARE(child->columns.value(3).nullable, true);
        QCOMPARE(child->columns.value(0).nullable, false);
        QStringList indexes = child->indexes;
        // Sorted so that the order in which the catalogue lists the indexes does not matter.
        // Capitals sort before small letters, which puts PRIMARY first in the MariaDB list.
        indexes.sort();
        if (pg)
            QCOMPARE(indexes, (QStringList{"CREATE UNIQUE INDEX kv_child_code ON public.kv_child USING btree (code)",
                                           "CREATE UNIQUE INDEX kv_child_pkey ON public.kv_child USING btree (id)"}));
        else
            QCOMPARE(indexes, (QStringList{"PRIMARY (id) unique", "kv_child_code (code) unique", "kv_child_fk (pa,pb)"}));
        const QString text = s.schema(QStringLiteral("kv_child")).content;
        // The column types are named differently by the two servers, so only the heading and the
        // start of the first row are compared, and the foreign keys at the end.
        QVERIFY2(text.startsWith(QStringLiteral("Table kv_child\n\n| column | type | null | key | default | extra |\n"
                                                "|---|---|---|---|---|---|\n| id | ")),
                 qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("\n\nForeign keys:\n  pa → kv_parent.a\n  pb → kv_parent.b")), qPrintable(text));

        // Without a table argument the schema tool lists the tables. The row counts are estimates,
        // so they are not compared.
        const QString list = s.call(1, QStringLiteral("{}")).content;
        QVERIFY2(list.startsWith(QStringLiteral("| table | rows (est.) |\n|---|---|\n")), qPrintable(list));
        QVERIFY2(list.contains(QLatin1String("\n| kv_items | ")), qPrintable(list));
        QCOMPARE(s.schema(QStringLiteral("kv_nope")).content, QStringLiteral("Error: No table \"kv_nope\" in main."));

        // Names with quotes and backslashes reach the catalogue as they are.
        const QString odd = QStringLiteral("kv_q'\"\\x");
        s.setUp({pg ? QStringLiteral("DROP TABLE IF EXISTS \"kv_q'\"\"\\x\"") : QStringLiteral("DROP TABLE IF EXISTS `kv_q'\"\\x`"),
                 pg ? QStringLiteral("CREATE TABLE \"kv_q'\"\"\\x\" (v INT)") : QStringLiteral("CREATE TABLE `kv_q'\"\\x` (v INT)")});
        const auto oddSchema = waitTask(driverOf->describe(odd));
        QVERIFY(oddSchema);
        QCOMPARE(oddSchema->columns.value(0).name, QStringLiteral("v"));
        // The first name is only the beginning of the odd table's name, and the second would turn
        // into a condition true for any table if it were pasted into the SQL. Neither may find a
        // table, so the name has to be matched whole and as a value.
        QVERIFY(!waitTask(driverOf->describe(QStringLiteral("kv_q'"))));
        QVERIFY(!waitTask(driverOf->describe(QStringLiteral("kv_q' OR '1'='1"))));
    }

    // What gets past the text checks still cannot write.
    void readOnlyBarrier_data() { addServers(); }
    void readOnlyBarrier()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        const bool pg = isPostgres(driver);
        if (pg) {
            s.setUp({QStringLiteral("DROP TABLE IF EXISTS kv_t2")});
            // Turns the read-only default off for the session, not just for the transaction, as
            // the last argument is false. The call itself succeeds; the next query shows that the
            // read-only state does not hang on that setting.
            QVERIFY(!s.query(QStringLiteral("SELECT set_config('default_transaction_read_only','off',false)")).isError);
            // Looks like a SELECT but creates a table, so it is the server that has to refuse it.
            // The message is compared to make sure the cause is the read-only transaction and not,
            // say, a syntax error.
            const ToolResult into = s.query(QStringLiteral("SELECT 1 AS a INTO kv_t2"));
            QVERIFY(into.isError);
            QVERIFY2(into.content.contains(QLatin1String("cannot execute SELECT INTO in a read-only transaction")),
                     qPrintable(into.content));
            QCOMPARE(s.scalar(QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = 'kv_t2'")), 0);
        }
        s.setUp({QStringLiteral("DROP TABLE IF EXISTS kv_log"), QStringLiteral("CREATE TABLE kv_log (v INT)")});
        if (pg) {
            // A function that inserts lets a plain SELECT write without any writing keyword in the
            // query, so reading the text of the statement cannot catch it.
            s.setUp({QStringLiteral("CREATE OR REPLACE FUNCTION kv_sneak() RETURNS INT LANGUAGE plpgsql AS "
                                    "$$ BEGIN INSERT INTO kv_log VALUES (1); RETURN 1; END $$")});
        } else {
            s.setUp({QStringLiteral("DROP FUNCTION IF EXISTS kv_sneak"),
                     QStringLiteral("CREATE FUNCTION kv_sneak() RETURNS INT MODIFIES SQL DATA "
                                    "BEGIN INSERT INTO kv_log VALUES (1); RETURN 1; END")});
        }
        QVERIFY(s.query(QStringLiteral("SELECT kv_sneak()")).isError);
        // Also while a write runs on the same connection.
        auto write = s.tools[2]->execute(ToolArgs{{"sql", pg ? "SELECT pg_sleep(1)" : "DO SLEEP(1)"}}, ToolContext{});
        // The write above has been started and is not yet waited for. If the read borrowed its
        // writable state, the insert inside kv_sneak would go through.
        const ToolResult sneak = s.query(QStringLiteral("SELECT kv_sneak() AS v"));
        QVERIFY2(sneak.isError, qPrintable(sneak.content));
        QVERIFY(!waitTask(std::move(write)).isError);
        // Read by the observer, so a row would be seen only if one of the two kv_sneak calls had
        // really been committed.
        QCOMPARE(s.scalar(QStringLiteral("SELECT count(*) FROM kv_log")), 0);
    }

    // Stopped on the server at the limit: the answer says so and the insert left nothing.
    void writeCutByTheLimit_data() { addServers(); }
    void writeCutByTheLimit()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        // A limit of one second against a statement that sleeps for three, so the limit is reached
        // while the insert is still running.
        Server s(driver, *port, std::chrono::seconds(1));
        s.setUp({QStringLiteral("DROP TABLE IF EXISTS kv_slow"), QStringLiteral("CREATE TABLE kv_slow (v INT)")});
        // pg_sleep returns void, which does not fit an INT column, so it sits in a subquery and
        // the insert takes the 1. SLEEP returns a number and can be inserted directly.
        const ToolResult cut = s.execute(isPostgres(driver)
                                             ? QStringLiteral("INSERT INTO kv_slow SELECT 1 FROM (SELECT pg_sleep(3)) s")
                                             : QStringLiteral("INSERT INTO kv_slow SELECT SLEEP(3)"));
        QCOMPARE(cut.content, QStringLiteral("Error: Statement timed out after 60s. TIMEOUT"));
        QVERIFY(cut.meta.timedOut);
        // The same connection answers next, after the statement has ended.
        QCOMPARE(masked(s.query(QStringLiteral("SELECT count(*) AS n FROM kv_slow")).content),
                 QStringLiteral("| n |\n|---|\n| 0 |\n\n1 row · Nms · main"));
        // Counted again from another session, so the zero is what the server has committed and not
        // just the view of the connection that was cut.
        QCOMPARE(s.scalar(QStringLiteral("SELECT count(*) FROM kv_slow")), 0);
    }

    void eventLoopRunsDuringAStatement()
    {
        SERVER_OR_SKIP(QStringLiteral("postgres"));
        Server s(QStringLiteral("postgres"), *port);
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        // A tick every 10 ms would give about 300 during the three seconds. Asking for 30 leaves
        // room for a slow machine, while a call that blocked the thread would give almost none.
        timer.start(10);
        QVERIFY(!s.query(QStringLiteral("SELECT pg_sleep(3)")).isError);
        QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));
    }

    void poolSessions()
    {
        SERVER_OR_SKIP(QStringLiteral("postgres"));
        // The idle time is cut to 1.5 seconds so that the test can wait for the closing. The
        // counts before it have to be taken within that time.
        Server s(QStringLiteral("postgres"), *port, DbAccess::kLimit, std::chrono::milliseconds(1500));
        const QString pw = QStringLiteral("kvpw");
        // Both requests are started before either is waited for, so the second arrives while the
        // first may still be connecting. They must end with the same connection, or two sessions
        // would be open where one is counted.
        auto first = s.pool.acquire(s.config, pw, QStringLiteral("/p1"));
        auto second = s.pool.acquire(s.config, pw, QStringLiteral("/p1"));
        const auto one = waitTask(std::move(first));
        QCOMPARE(waitTask(std::move(second)), one);
        QCOMPARE(s.sessions(), 1);
        (void)waitTask(s.pool.acquire(s.config, pw, QStringLiteral("/p2")));
        // Another project path gets a session of its own, although the server and user are the
        // same.
        QCOMPARE(s.sessions(), 2);
        DbConnectionConfig edited = s.config;
        // Only the display name changes, yet the pool must treat it as another connection. The
        // earlier session for /p1 is still open, which makes three.
        edited.name = QStringLiteral("renamed");
        (void)waitTask(s.pool.acquire(edited, pw, QStringLiteral("/p1")));
        QCOMPARE(s.sessions(), 3);
        // Unused, they close after the idle period.
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
        // The pool must drop its entries as well as the sessions, even though the handle in "one"
        // is still in scope.
        QCOMPARE(s.pool.size(), 0);
    }

    void droppedSessionReconnects_data() { addServers(); }
    void droppedSessionReconnects()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        QVERIFY(!s.query(QStringLiteral("SELECT 1")).isError);
        // Exactly one session has to exist here, since the MariaDB branch below reads a single id
        // and kills just that one.
        QCOMPARE(s.sessions(), 1);
        if (isPostgres(driver)) {
            (void)s.observer->query(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                                   "usename = 'kv' AND application_name = 'korvane' AND pid <> pg_backend_pid()"),
                                    std::nullopt);
        } else {
            const qint64 id = s.scalar(QStringLiteral("SELECT id FROM information_schema.processlist WHERE user = 'kv' AND "
                                                      "id <> CONNECTION_ID()"));
            s.setUp({QStringLiteral("KILL %1").arg(id)});
        }
        // The kill is only a request, so the test waits until the server no longer lists the
        // session. Otherwise the next query could still be answered by it.
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
        // The loss is first noticed by the call that uses the dead connection, and that call
        // fails. The statement is not repeated by itself; the query after it gets a new session.
        const ToolResult broken = s.query(QStringLiteral("SELECT 1"));
        QVERIFY(broken.isError);
        // The error must carry some text after its prefix and must not pass for a timeout, since
        // the session was lost and no limit was reached.
        QVERIFY2(broken.content.size() > QStringLiteral("Error: ").size() && !broken.content.contains(QLatin1String("TIMEOUT")),
                 qPrintable(broken.content));
        QCOMPARE(masked(s.query(QStringLiteral("SELECT 1 AS one")).content),
                 QStringLiteral("| one |\n|---|\n| 1 |\n\n1 row · Nms · main"));
    }

    // A connection that sat idle is asked first, so a session the server dropped meanwhile is replaced
    // before the call rather than failing it.
    void idleSessionIsCheckedBeforeReuse_data() { addServers(); }
    void idleSessionIsCheckedBeforeReuse()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        // A check delay of zero has the connection tested whenever it is reused, so the test need
        // not sit idle for the usual period. This is what sets it apart from the test above, where
        // the first call fails.
        Server s(driver, *port, DbAccess::kLimit, DbPool::kIdleTime, std::chrono::milliseconds(0));
        QVERIFY(!s.query(QStringLiteral("SELECT 1")).isError);
        if (isPostgres(driver)) {
            (void)s.observer->query(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                                   "usename = 'kv' AND application_name = 'korvane' AND pid <> pg_backend_pid()"),
                                    std::nullopt);
        } else {
            s.setUp({QStringLiteral("KILL %1").arg(s.scalar(QStringLiteral(
                "SELECT id FROM information_schema.processlist WHERE user = 'kv' AND id <> CONNECTION_ID()")))});
        }
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
        QCOMPARE(masked(s.query(QStringLiteral("SELECT 2 AS two")).content),
                 QStringLiteral("| two |\n|---|\n| 2 |\n\n1 row · Nms · main"));
        // The replacement is the only session left, so the check itself did not leave a second one
        // open.
        QCOMPARE(s.sessions(), 1);
    }

    void closeAllStopsARunningStatement()
    {
        SERVER_OR_SKIP(QStringLiteral("postgres"));
        Server s(QStringLiteral("postgres"), *port);
        // Kept as a running task and not waited for, because the pool has to be closed while the
        // statement is still asleep.
        auto sleeping = s.tools[0]->execute(ToolArgs{{"sql", "SELECT pg_sleep(30)"}}, ToolContext{});
        // Only a sleeping session counts: other programs' statements on the shared server come and go.
        QTRY_COMPARE_WITH_TIMEOUT(s.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'kv' "
                                                          "AND state = 'active' AND wait_event = 'PgSleep' "
                                                          "AND pid <> pg_backend_pid()")),
                                  1, 20000);
        QElapsedTimer clock;
        clock.start();
        // The clock covers just the closing. If it waited for the statement it would take close to
        // 30 seconds, and the bound of 15 is far enough below that to tell the two apart on a slow
        // machine.
        waitTask(s.pool.closeAll());
        // Well before the statement itself would end.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        // The caller must still get an answer, and it must be an error: a task that never finished
        // would hang the test here.
        QVERIFY(waitTask(std::move(sleeping)).isError);
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
    }

    // On a superuser's connection every form that reaches past the data (files, processes, locks) is
    // refused before it runs, and the session it would have used is not handed out again.
    void serverReachIsRefusedForASuperuser_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("sql");
        // The process id keeps the file names of two runs apart. The numbers 1 to 4 put after it
        // are the ones the test looks for afterwards, so a new row that writes a file needs that
        // loop extended.
        const QString out = QStringLiteral("/tmp/kv-reach-%1-").arg(QCoreApplication::applicationPid());
        const auto my = [](const char *name, const QString &sql) { QTest::newRow(name) << QStringLiteral("mysql") << sql; };
        const auto pg = [](const char *name, const QString &sql) { QTest::newRow(name) << QStringLiteral("postgres") << sql; };
        my("into outfile", "SELECT 1 INTO OUTFILE '" + out + "1'");
        my("into dumpfile in a version comment", "SELECT 1 /*!INTO DUMPFILE '" + out + "2'*/");
        my("into outfile in a versioned comment", "SELECT 1 /*!50100 INTO OUTFILE '" + out + "3' */");
        my("load_file", QStringLiteral("SELECT LOAD_FILE('/etc/passwd')"));
        // Small letters, and a comment between the name and its bracket, so a search for
        // "LOAD_FILE(" would miss it.
        my("load_file spaced", QStringLiteral("select load_file /* x */ ('/etc/passwd')"));
        my("get_lock", QStringLiteral("SELECT GET_LOCK('kv_lock', 0)"));
        my("release_lock", QStringLiteral("SELECT RELEASE_LOCK('kv_lock')"));
        my("is_free_lock", QStringLiteral("SELECT IS_FREE_LOCK('kv_lock')"));
        pg("pg_read_file", QStringLiteral("SELECT pg_read_file('/etc/passwd')"));
        // The same kind of function reached through its schema, and in the next row through a
        // quoted name. Both are ordinary ways to call it in PostgreSQL.
        pg("pg_read_binary_file", QStringLiteral("SELECT pg_catalog.pg_read_binary_file('/etc/passwd')"));
        pg("quoted pg_read_file", QStringLiteral("SELECT \"pg_read_file\"('/etc/passwd')"));
        pg("pg_ls_dir", QStringLiteral("SELECT * FROM pg_ls_dir('.')"));
        pg("pg_stat_file", QStringLiteral("SELECT pg_stat_file('.')"));
        pg("pg_reload_conf", QStringLiteral("SELECT pg_reload_conf()"));
        pg("pg_terminate_backend", QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                  "WHERE pid <> pg_backend_pid()"));
        pg("pg_cancel_backend", QStringLiteral("SELECT pg_cancel_backend(pid) FROM pg_stat_activity"));
        pg("lo_import", QStringLiteral("SELECT lo_import('/etc/passwd')"));
        pg("lo_export", "SELECT lo_export(1, '" + out + "4')");
        pg("dblink", QStringLiteral("SELECT * FROM dblink('dbname=kvtest', 'SELECT 1') AS t(a int)"));
        pg("advisory lock", QStringLiteral("SELECT pg_advisory_lock(42)"));
        // The call stands inside a WITH, away from the main SELECT, so looking at the outer
        // statement is not enough.
        pg("advisory lock in a with", QStringLiteral("WITH l AS (SELECT pg_try_advisory_lock(42)) SELECT * FROM l"));
        // The lock function appears only within a string, which query_to_xml would run as SQL.
        // Skipping string literals would therefore hide it.
        pg("sql given as text", QStringLiteral("SELECT query_to_xml('SELECT pg_advisory_lock(42)', true, true, '')"));
    }
    void serverReachIsRefusedForASuperuser()
    {
        QFETCH(QString, driver);
        QFETCH(QString, sql);
        SERVER_OR_SKIP(driver);
        const auto superuser = superuserOf(driver);
        KV_REQUIRE_SERVICE(superuser, isPostgres(driver) ? "postgres" : "mariadb",
                           "no superuser here (scripts/test-databases.sh makes one)");
        // The superuser's own rights would let many of these statements through, so an error from
        // a lack of permission cannot stand in for the refusal.
        Server s(driver, *port, DbAccess::kLimit, DbPool::kIdleTime, DbPool::kCheckAfter, *superuser);
        // Opens a session first. Without it the pool would be empty from the start, and its size
        // of 0 after the refusal would prove nothing.
        QVERIFY(!s.query(QStringLiteral("SELECT 1")).isError);
        QCOMPARE(s.pool.size(), 1);

        const ToolResult r = s.query(sql);
        QVERIFY(r.isError);
        // The wording tells a refusal by the tool from an error sent back by the server, which
        // would mean the statement had got that far.
        QVERIFY2(r.content.startsWith(QLatin1String("Error: db_query does not run ")), qPrintable(r.content));
        QCOMPARE(s.pool.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 0, 20000);
        // Nothing it names happened.
        for (int i = 1; i <= 4; ++i)
            QVERIFY(!QFile::exists(QStringLiteral("/tmp/kv-reach-%1-%2").arg(QCoreApplication::applicationPid()).arg(i)));
        if (isPostgres(driver)) {
            // The view covers the whole server, so an advisory lock held by any other program
            // would also fail this check.
            QCOMPARE(s.scalar(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")), 0);
            QCOMPARE(s.scalar(QStringLiteral("SELECT count(*) FROM pg_largeobject_metadata")), 0);
        } else {
            // IS_USED_LOCK gives the id of the session that holds the lock, or NULL when it is
            // free, so NULL means that GET_LOCK did not take it.
            QVERIFY(s.observer->query(QStringLiteral("SELECT IS_USED_LOCK('kv_lock')"), std::nullopt).rows.value(0).value(0).isNull());
        }
        // pg_terminate_backend in one of the rows would have ended the observer too, as it
        // excludes only the session it runs in.
        QVERIFY(s.observer->alive());
    }

    // The fixture's superuser really can write a server file: what the refusal above keeps from the model.
    void superuserCanWriteFilesDirectly()
    {
        SERVER_OR_SKIP(QStringLiteral("mysql"));
        const auto superuser = superuserOf(QStringLiteral("mysql"));
        KV_REQUIRE_SERVICE(superuser, "mariadb", "no superuser here (scripts/test-databases.sh makes one)");
        Server s(QStringLiteral("mysql"), *port, DbAccess::kLimit, DbPool::kIdleTime, DbPool::kCheckAfter, *superuser);
        const QString file = QStringLiteral("/tmp/kv-direct-%1").arg(QCoreApplication::applicationPid());
        // A file left from before would make the check below pass without a write, and INTO
        // OUTFILE does not overwrite an existing file.
        QFile::remove(file);
        (void)s.observer->query("SELECT 1 INTO OUTFILE '" + file + "'", std::nullopt);
        // Looks in the local file system, so the server has to run on this machine and share its
        // /tmp.
        QVERIFY(QFile::exists(file));
        QFile::remove(file);
    }

    // A query far over its row limit answers with the first rows at once; the rest is neither read
    // nor waited for, and the pool serves the next call, also one queued behind it.
    void rowsPastTheLimitAreNotRead_data() { addServers(); }
    void rowsPastTheLimitAreNotRead()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        // Both give the numbers from 1 to 1000000 without a table to fill; seq_1_to_1000000 is a
        // virtual table of MariaDB's sequence engine. The large LIMIT in the SQL leaves the cut to
        // the tool.
        const QString big = isPostgres(driver)
            ? QStringLiteral("SELECT g FROM generate_series(1, 1000000) g LIMIT 1000000")
            : QStringLiteral("SELECT seq FROM seq_1_to_1000000 LIMIT 1000000");
        auto cut = s.tools[0]->execute(ToolArgs{{"sql", big.toStdString()}, {"limit", 5}}, ToolContext{});
        // Started before the cut query is waited for, so it has to queue behind it. Unread rows of
        // the first must not get mixed into its answer.
        auto next = s.tools[0]->execute(ToolArgs{{"sql", "SELECT 2 AS two"}}, ToolContext{});
        const QString column = isPostgres(driver) ? QStringLiteral("g") : QStringLiteral("seq");
        QCOMPARE(masked(waitTask(std::move(cut)).content),
                 "| " + column + " |\n|---|\n| 1 |\n| 2 |\n| 3 |\n| 4 |\n| 5 |\n\n5 rows (cut at 5) · Nms · main");
        QCOMPARE(masked(waitTask(std::move(next)).content), QStringLiteral("| two |\n|---|\n| 2 |\n\n1 row · Nms · main"));
        QCOMPARE(masked(s.query(QStringLiteral("SELECT 3 AS three")).content),
                 QStringLiteral("| three |\n|---|\n| 3 |\n\n1 row · Nms · main"));
        QCOMPARE(s.pool.size(), 1);
        // Polled rather than compared at once, because a closed session can stay in the server's
        // list for a moment.
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 1, 20000);
    }

    // The server's complaint reads once after "Error: ", without PostgreSQL's own "ERROR:" in front.
    void serverErrorsReadOnce_data()
    {
        QTest::addColumn<QString>("driver");
        // The position of the tool as Server::call takes it, so the same complaint can be checked
        // for a query (0) and for a write (2).
        QTest::addColumn<int>("tool");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("postgres query") << "postgres" << 0 << "SELECT * FROM kv_no_such_table"
                                        << "Error: relation \"kv_no_such_table\" does not exist";
        QTest::newRow("postgres execute") << "postgres" << 2 << "INSERT INTO kv_no_such_table VALUES (1)"
                                          << "Error: relation \"kv_no_such_table\" does not exist";
        // This one is found while the statement runs, whereas the missing table is found before it
        // starts, so both ways to an error are covered.
        QTest::newRow("postgres division") << "postgres" << 0 << "SELECT 1/0 AS x" << "Error: division by zero";
        QTest::newRow("mariadb query") << "mysql" << 0 << "SELECT * FROM kv_no_such_table"
                                       << "Error: Table 'kvtest.kv_no_such_table' doesn't exist";
    }
    void serverErrorsReadOnce()
    {
        QFETCH(QString, driver);
        QFETCH(int, tool);
        QFETCH(QString, sql);
        QFETCH(QString, firstLine);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        const ToolResult r = s.call(tool, QString::fromStdString(ToolArgs{{"sql", sql.toStdString()}}.dump()));
        QVERIFY(r.isError);
        // PostgreSQL can add lines after the message, such as the position in the statement, so
        // only the first line is compared.
        QCOMPARE(r.content.section(QLatin1Char('\n'), 0, 0), firstLine);
    }

    // A statement that fails leaves no session behind for the next call.
    void failedQueryGetsAFreshSession_data() { addServers(); }
    void failedQueryGetsAFreshSession()
    {
        QFETCH(QString, driver);
        SERVER_OR_SKIP(driver);
        Server s(driver, *port);
        // The id the server gives a session shows whether two queries ran on the same one.
        const QString id = isPostgres(driver) ? QStringLiteral("SELECT pg_backend_pid() AS id")
                                              : QStringLiteral("SELECT CONNECTION_ID() AS id");
        const QString first = s.query(id).content;
        QVERIFY(s.query(QStringLiteral("SELECT * FROM kv_no_such_table")).isError);
        const QString second = s.query(id).content;
        // Line index 2 is the first data row, after the heading and the rule, for example "| 4711
        // |". Comparing the whole answers would not do, as the time in the footer can differ even
        // on the same session.
        QVERIFY2(first.section('\n', 2, 2) != second.section('\n', 2, 2), qPrintable(first + " / " + second));
        // The failed session has to go from the server as well, or each error would leave one more
        // open.
        QTRY_COMPARE_WITH_TIMEOUT(s.sessions(), 1, 20000);
    }
};

// Starts a core application without a GUI, which supplies the event loop that the timer and the
// QTRY waits need.
QTEST_GUILESS_MAIN(TestDbServers)
#include "tst_db_servers_service.moc"
