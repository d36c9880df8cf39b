/*
 * Checks what testing, adopting and removing a database connection answer and leave behind,
 * without any widget. Each test gets its own temporary data directory and provider scope, fills
 * the settings and the secret store, calls DatabaseConnections and then reads both back. The calls
 * return tasks, and waitTask() runs each one to its end, so the next line can rely on its effect.
 * A password is not part of a connection's settings entry: the two meet only through the
 * connection's id, which is why the tests compare ids and passwords together.
 */
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "features/settings/database_connections.h"
#include "new_id.h"
#include "test_env.h"
#include "tools/db/db_pool.h"
#include "wait_task.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

// The database section's work without its view: testing a connection, and taking one over from
// .env, over a real store, the session keyring and SQLite files.
class TestDatabaseConnections : public QObject {
    Q_OBJECT
private:
    // Outlives the scope that works in it: cleanup() drops only m_scope, and the directory stays
    // until the next init() replaces it.
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<ProviderScope> m_scope;

    static DbConnectionConfig lite(const QString &name, const QString &file)
    {
        DbConnectionConfig c;
        c.id = newId();
        c.name = name;
        c.driver = QStringLiteral("sqlite");
        c.file = file;
        return c;
    }
    static std::optional<QString> password(const QString &id)
    {
        return waitTask(secretStoreProvider.read()->read(DbKeys::password(id)));
    }
    // Reads the setting straight from the database instead of settingsMapProvider, so no wait for
    // the map to catch up is needed. A missing setting leaves the map empty.
    static QList<DbConnectionConfig> storedNow()
    {
        const auto v = waitTask(databaseProvider.read()->getSetting(DbKeys::connections));
        SettingsMap map;
        if (v)
            map.insert(DbKeys::connections, *v);
        return DbConnectionConfig::listFrom(map);
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        // Has to be set before the scope is created, so that what its providers open lands in this
        // directory.
        qputenv("XDG_DATA_HOME", m_data->path().toLocal8Bit());
        m_scope = std::make_unique<ProviderScope>();
        (void)QTest::qWaitFor([] { return settingsMapProvider.read().hasData(); }, 10000);
    }

    void cleanup()
    {
        // Pooled connections are closed while the scope still exists.
        waitTask(dbPool().closeAll());
        m_scope.reset();
    }

    void testAnswersWithTheStatusLine_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("status");
        QTest::newRow("relative to the project") << QStringLiteral("db/app.sqlite")
                                                 << QStringLiteral("app: connected, 2 tables.");
        // The folder exists, since the test creates it, so this row fails on opening and not on a
        // missing path. An empty status marks a row that expects a failure.
        QTest::newRow("a folder is no database") << QStringLiteral("db") << QString();
    }
    void testAnswersWithTheStatusLine()
    {
        QFETCH(QString, file);
        QFETCH(QString, status);
        QTemporaryDir project;
        QDir(project.path()).mkpath(QStringLiteral("db"));
        QProcess make;
        // Python's sqlite3 module builds the file, independent of the code under test. The two
        // CREATE TABLE statements are the "2 tables" in the expected status.
        make.start(QStringLiteral("python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                   "c.execute('CREATE TABLE a (x)'); c.execute('CREATE TABLE b (y)'); c.commit()"),
                    project.path() + QStringLiteral("/db/app.sqlite")});
        QVERIFY(make.waitForFinished(20000) && make.exitCode() == 0);

        const QString answer = waitTask(DatabaseConnections::test(lite(QStringLiteral("app"), file), project.path()));
        if (status.isEmpty()) {
            // The failure's own text after the name, never a success.
            QVERIFY2(answer.startsWith(QLatin1String("app: ")) && !answer.contains(QLatin1String("connected")),
                     qPrintable(answer));
        } else {
            QCOMPARE(answer, status);
        }
    }

    void adoptReplacesTheProjectsConnectionOfTheSameName()
    {
        const QString root = QStringLiteral("/work/project");
        // Both stored connections are called "app" and differ in projectPath, so matching by name
        // alone would also remove the one from /work/other.
        DbConnectionConfig old = lite(QStringLiteral("app"), QStringLiteral("old.sqlite"));
        old.projectPath = root;
        DbConnectionConfig elsewhere = lite(QStringLiteral("app"), QStringLiteral("other.sqlite"));
        elsewhere.projectPath = QStringLiteral("/work/other");
        waitTask(databaseProvider.read()->setSetting(DbKeys::connections,
                                                     DbConnectionConfig::encodeList({old, elsewhere})));
        QVERIFY(waitTask(DatabaseConnections::storePassword(old.id, QStringLiteral("old secret"))));

        DetectedDbConnection found;
        found.config = lite(QStringLiteral("app"), QStringLiteral("new.sqlite"));
        found.config.projectPath = root;
        found.password = QStringLiteral("new secret");
        QVERIFY(waitTask(DatabaseConnections::adopt(found)));

        const QList<DbConnectionConfig> list = storedNow();
        // From {old, elsewhere} the list becomes {elsewhere, found}: the replaced entry is dropped
        // and the new one is appended under its own id.
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).id, elsewhere.id);
        QCOMPARE(list.at(1).id, found.config.id);
        QCOMPARE(password(found.config.id), std::optional<QString>(QStringLiteral("new secret")));
        // The new entry has another id, so the old password would stay behind unless adopt()
        // removed it explicitly.
        QCOMPARE(password(old.id), std::nullopt);

        // Removing it takes its password along.
        waitTask(DatabaseConnections::remove(found.config));
        QCOMPARE(storedNow().size(), 1);
        QCOMPARE(password(found.config.id), std::nullopt);
    }
};

QTEST_MAIN(TestDatabaseConnections)
#include "tst_database_connections.moc"
