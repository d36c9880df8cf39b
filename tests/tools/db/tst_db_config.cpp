/*
 * Checks how database connections are read from settings, chosen for a project and detected from a
 * .env file; no database is opened. A JSON text in the settings map becomes a list through
 * listFrom, which encodeList can turn back into text, and forProject then picks and orders
 * entries. On the other path, parseEnv splits the text into values, fromEnvText makes a connection
 * of them, and fromProject does the same for a file on disk.
 */
#include "temp_dir.h"
#include "tools/db/db_connection_config.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;

// Lets QTest carry optional strings in data columns. It has to stand outside any namespace and
// before the first addColumn or QFETCH of that type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

SettingsMap withConnections(const QString &value)
{
    return SettingsMap{{DbKeys::connections, value}};
}

// The id doubles as the name; a connection without a project path is a global one.
DbConnectionConfig bound(const QString &id, std::optional<QString> project)
{
    DbConnectionConfig c;
    c.id = id;
    c.name = id;
    c.projectPath = std::move(project);
    return c;
}

// Keeps the order of the list, so comparing ids also checks the sorting.
QStringList idsOf(const QList<DbConnectionConfig> &configs)
{
    QStringList ids;
    for (const auto &c : configs)
        ids.append(c.id);
    return ids;
}

} // namespace

class TestDbConfig : public QObject {
    Q_OBJECT
private slots:
    void unreadableListsAreEmpty_data()
    {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::newRow("absent") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("not json") << std::optional<QString>(QStringLiteral("[{"));
        QTest::newRow("object") << std::optional<QString>(QStringLiteral("{\"id\":\"a\"}"));
        QTest::newRow("null") << std::optional<QString>(QStringLiteral("null"));
        // Elements that are not objects are skipped one by one, which here leaves nothing.
        QTest::newRow("numbers") << std::optional<QString>(QStringLiteral("[1,2,3]"));
        // A port of the wrong type spoils the whole list: the valid entry "a" is lost along with
        // "b".
        QTest::newRow("a string port") << std::optional<QString>(
            QStringLiteral("[{\"id\":\"a\"},{\"id\":\"b\",\"port\":\"5432\"}]"));
    }
    void unreadableListsAreEmpty()
    {
        QFETCH(std::optional<QString>, value);
        // An absent value means a map without the key, which is a different case from a key
        // holding an empty text.
        const SettingsMap settings = value ? withConnections(*value) : SettingsMap{};
        QVERIFY(DbConnectionConfig::listFrom(settings).isEmpty());
    }

    void readsDefaultsAndWritesInFieldOrder()
    {
        // The 7 is skipped, so three elements give two connections. The second lacks an id and has
        // a fractional port.
        const auto list = DbConnectionConfig::listFrom(withConnections(
            QStringLiteral("[{\"id\":\"only\"}, 7, {\"name\":\"x\",\"port\":5433.9,\"projectPath\":\"/p\",\"file\":\"a.db\"}]")));
        QCOMPARE(list.size(), 2);
        const DbConnectionConfig &only = list[0];
        QCOMPARE(only.id, QStringLiteral("only"));
        // A missing name stays empty; the id is not used in its place.
        QCOMPARE(only.name, QString());
        QCOMPARE(only.driver, QStringLiteral("mysql"));
        QCOMPARE(only.host, QStringLiteral("127.0.0.1"));
        QVERIFY(!only.port && !only.projectPath && !only.file);
        // The form is user@host:port/database. Empty parts keep their separators, and the port
        // shown is the standard one because none is set.
        QCOMPARE(only.summary(), QStringLiteral("mysql · @127.0.0.1:3306/"));
        // A missing id reads as the text "null", not as an empty string.
        QCOMPARE(list[1].id, QStringLiteral("null"));
        // 5433.9 is cut to 5433, not rounded.
        QCOMPARE(list[1].port, std::optional<int>(5433));

        // A global MySQL connection without a port: exactly these keys, in this order.
        QCOMPARE(QString::fromStdString(only.toJson().dump()),
                 QStringLiteral("{\"id\":\"only\",\"name\":\"\",\"driver\":\"mysql\",\"host\":\"127.0.0.1\","
                                "\"database\":\"\",\"user\":\"\"}"));
        // What encodeList writes, listFrom reads back unchanged.
        QCOMPARE(DbConnectionConfig::listFrom(withConnections(DbConnectionConfig::encodeList(list))), list);
        // No value in this list contains a blank, so one could only come from indented or
        // spaced-out JSON.
        QVERIFY(!DbConnectionConfig::encodeList(list).contains(QLatin1Char(' ')));
    }

    void portsAndSummaries()
    {
        DbConnectionConfig pg;
        pg.driver = QStringLiteral("postgres");
        pg.user = QStringLiteral("app");
        pg.database = QStringLiteral("shop");
        QCOMPARE(pg.effectivePort(), 5432);
        QCOMPARE(pg.summary(), QStringLiteral("postgres · app@127.0.0.1:5432/shop"));
        DbConnectionConfig lite;
        lite.driver = QStringLiteral("sqlite");
        // sqlite falls back to the same number as mysql, but its summary shows the file and no
        // port.
        QCOMPARE(lite.effectivePort(), 3306);
        // Without a file the separator and its trailing blank remain.
        QCOMPARE(lite.summary(), QStringLiteral("sqlite · "));
        lite.file = QStringLiteral("db/app.sqlite");
        QCOMPARE(lite.summary(), QStringLiteral("sqlite · db/app.sqlite"));
    }

    void forProjectPutsTheFoldersOwnFirst()
    {
        // The project's own entry stands third and has a trailing slash, so both the reordering
        // and the path comparison are put to work.
        const QList<DbConnectionConfig> all{bound(QStringLiteral("g1"), std::nullopt),
                                            bound(QStringLiteral("q"), QStringLiteral("/q")),
                                            bound(QStringLiteral("p"), QStringLiteral("/p/")),
                                            bound(QStringLiteral("g2"), std::nullopt)};
        // "/p/" matches "/p" and moves to the front, the globals follow in their old order, and
        // the entry bound to "/q" is left out.
        QCOMPARE(idsOf(DbConnectionConfig::forProject(all, QStringLiteral("/p"))),
                 (QStringList{"p", "g1", "g2"}));
        // The path is cleaned before it is compared: "/p/./sub/.." comes down to "/p".
        QCOMPARE(idsOf(DbConnectionConfig::forProject(all, QStringLiteral("/p/./sub/.."))),
                 (QStringList{"p", "g1", "g2"}));
        // Without a project, connections bound to a folder are left out altogether.
        QCOMPARE(idsOf(DbConnectionConfig::forProject(all, std::nullopt)), (QStringList{"g1", "g2"}));
    }

    void resolvedFile_data()
    {
        QTest::addColumn<std::optional<QString>>("file");
        QTest::addColumn<std::optional<QString>>("root");
        QTest::addColumn<std::optional<QString>>("expected");
        using S = std::optional<QString>;
        QTest::newRow("relative") << S("db/app.sqlite") << S("/p") << S("/p/db/app.sqlite");
        // The joined path "/p/a/../x.db" is cleaned, giving "/p/x.db".
        QTest::newRow("up a folder") << S("../x.db") << S("/p/a") << S("/p/x.db");
        QTest::newRow("absolute") << S("/data/x.db") << S("/p") << S("/data/x.db");
        // With nothing to resolve against, a relative path is returned as it is.
        QTest::newRow("no root") << S("db/app.sqlite") << S() << S("db/app.sqlite");
        QTest::newRow("no file") << S() << S("/p") << S();
    }
    void resolvedFile()
    {
        QFETCH(std::optional<QString>, file);
        QFETCH(std::optional<QString>, root);
        QFETCH(std::optional<QString>, expected);
        DbConnectionConfig c;
        c.driver = QStringLiteral("sqlite");
        c.file = file;
        QCOMPARE(c.resolvedFile(root), expected);
    }

    void parsesEnvValues_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<std::optional<QString>>("value");
        using S = std::optional<QString>;
        // Inside quotes a hash is ordinary text, and whatever follows the closing quote is
        // ignored.
        QTest::newRow("double quoted") << "K=\"a #b\" # c" << S("a #b");
        QTest::newRow("single quoted") << "K='x y' rest" << S("x y");
        // A hash starts a comment only after a blank; the next row has none before it and keeps
        // "a#b".
        QTest::newRow("comment cut") << "K=abc # note" << S("abc");
        QTest::newRow("hash inside") << "K=a#b" << S("a#b");
        // A quote that is never closed takes the rest of the line.
        QTest::newRow("unclosed quote") << "K=\"open end" << S("open end");
        QTest::newRow("carriage return") << "K=v\r" << S("v");
        // Rows without a value are lines that must not set K at all; "export K=v" is one of them.
        QTest::newRow("equals first") << "=K" << S();
        QTest::newRow("comment line") << "# K=v" << S();
        QTest::newRow("export word") << "export K=v" << S();
    }
    void parsesEnvValues()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<QString>, value);
        // The first line gives K a known value. A good second line replaces it, so the later one
        // wins, while an ignored line leaves "old", which tells it apart from a line that sets K
        // to nothing.
        const auto env = DbEnvDetector::parseEnv(QStringLiteral("K=old\n") + line);
        const auto found = env.value(QStringLiteral("K"));
        if (value)
            QCOMPARE(found, *value);
        else
            QCOMPARE(found, QStringLiteral("old"));
    }

    void detectsConnections()
    {
        // Used only as a label for the result; fromEnvText works on the text it is given.
        const QString root = QStringLiteral("/Users/me/shop");
        // The driver name is matched whatever its case, MariaDB is treated as mysql, and the
        // connection takes its name from the database.
        const auto maria = DbEnvDetector::fromEnvText(
            QStringLiteral("DB_CONNECTION=MariaDB\nDB_HOST=db\nDB_PORT=33x\nDB_DATABASE=shop\nDB_USERNAME=u\n"
                           "DB_PASSWORD=\"p w\"\n"),
            QStringLiteral("id1"), root);
        QVERIFY(maria);
        QCOMPARE(maria->config.driver, QStringLiteral("mysql"));
        QCOMPARE(maria->config.name, QStringLiteral("shop"));
        QCOMPARE(maria->config.projectPath, std::optional<QString>(root));
        QCOMPARE(maria->config.host, QStringLiteral("db"));
        QVERIFY(!maria->config.port); // not a number: the standard port applies
        QCOMPARE(maria->config.effectivePort(), 3306);
        QCOMPARE(maria->config.user, QStringLiteral("u"));
        QCOMPARE(maria->password, QStringLiteral("p w"));

        // The missing host falls back to the default, and pgsql is stored under the name postgres.
        const auto pg = DbEnvDetector::fromEnvText(QStringLiteral("DB_CONNECTION=pgsql\nDB_PORT=5433"), "id2", root);
        QCOMPARE(pg->config.driver, QStringLiteral("postgres"));
        QCOMPARE(pg->config.port, std::optional<int>(5433));
        QCOMPARE(pg->config.host, QStringLiteral("127.0.0.1"));

        // sqlite reads its file from DB_DATABASE. Without that key the usual
        // database/database.sqlite is filled in; with the key present but empty, as below, the
        // file is an empty string and no default applies.
        const auto lite = DbEnvDetector::fromEnvText(QStringLiteral("DB_CONNECTION=sqlite"), "id3", root);
        QCOMPARE(lite->config.file, std::optional<QString>(QStringLiteral("database/database.sqlite")));
        const auto liteEmpty =
            DbEnvDetector::fromEnvText(QStringLiteral("DB_CONNECTION=sqlite\nDB_DATABASE="), "id4", root);
        QCOMPARE(liteEmpty->config.file, std::optional<QString>(QString()));

        // An unknown driver and a text without DB_CONNECTION both give no result, not a
        // half-filled connection.
        QVERIFY(!DbEnvDetector::fromEnvText(QStringLiteral("DB_CONNECTION=sqlsrv"), "id5", root));
        QVERIFY(!DbEnvDetector::fromEnvText(QStringLiteral("APP_NAME=x"), "id6", root));
    }

    void readsTheProjectsEnvFile()
    {
        test::TempDir dir;
        // A folder without a .env is a normal case and gives an empty result, not an exception.
        QVERIFY(!test::waitTask(DbEnvDetector::fromProject(dir.path(), QStringLiteral("a"))));
        // The driver is spelled "postgres" here, which is accepted as well as "pgsql".
        dir.write(QStringLiteral(".env"), "DB_CONNECTION=postgres\nDB_DATABASE=app\n");
        const auto found = test::waitTask(DbEnvDetector::fromProject(dir.path(), QStringLiteral("a")));
        QVERIFY(found);
        QCOMPARE(found->config.database, QStringLiteral("app"));
        // A .env that is not text reaches the caller.
        dir.write(QStringLiteral(".env"), QByteArray("DB_CONNECTION=\xff\xfe", 16));
        // FF and FE cannot occur in UTF-8. The length 16 covers the 14 characters up to the equals
        // sign plus these two bytes. Unlike a missing file, this is not turned into an empty
        // result: the exception passes through the task and out of waitTask.
        QVERIFY_THROWS_EXCEPTION(std::exception, test::waitTask(DbEnvDetector::fromProject(dir.path(), "a")));
    }
};

QTEST_GUILESS_MAIN(TestDbConfig)
#include "tst_db_config.moc"
