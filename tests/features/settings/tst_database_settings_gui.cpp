/*
 * Drives the database section of the settings and its connection editor through real clicks and
 * keys, then checks the status line, the stored list and the keyring. A test usually prepares
 * files, settings or passwords, opens a chat on a project folder, mounts the section and presses
 * buttons found by object name. Most effects arrive asynchronously, so the QTRY macros poll for
 * them. The order matters: the store and the chat are set up before mount(), and cleanup() takes
 * the window down before the pool and the database it works with.
 */
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "data/row_patches.h"
#include "data_folder.h"
#include "features/settings/connection_editor.h"
#include "features/settings/database_settings.h"
#include "features/settings/delete_all_data.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_select_pick.h"
#include "tools/state/active_project.h"
#include "keyring_lookup.h"
#include "new_id.h"
#include "project_chat.h"
#include "screenshots.h"
#include "service_required.h"
#include "shown_window.h"
#include "test_env.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "tools/db/postgres_driver.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "wait_task.h"
#include "settings_shot.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// An unset variable reads as an empty byte array, which toInt() rejects, so unset and malformed
// values both give nullopt.
std::optional<int> serverPort(const char *variable)
{
    bool ok = false;
    const int port = qgetenv(variable).toInt(&ok);
    return ok ? std::optional<int>(port) : std::nullopt;
}

void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

} // namespace

// The database section and its editor on a real store and keyring, SQLite files, and the PostgreSQL
// and MariaDB servers the test environment starts.
class TestDatabaseSettings : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QTemporaryDir> m_project;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;
    QString m_profile;

    // Reads the database itself, so it shows what was written even before settingsMapProvider has
    // taken it over.
    QList<DbConnectionConfig> stored()
    {
        SettingsMap map;
        if (auto v = waitTask(m_db->getSetting(DbKeys::connections)))
            map.insert(DbKeys::connections, *v);
        return DbConnectionConfig::listFrom(map);
    }
    // Returns only once the provider's map shows the same list, so a section mounted afterwards
    // starts from these connections and not from the earlier ones.
    void store(const QList<DbConnectionConfig> &list)
    {
        waitTask(m_db->setSetting(DbKeys::connections, DbConnectionConfig::encodeList(list)));
        QTRY_VERIFY(DbConnectionConfig::listFrom(settingsMapProvider.read().valueOr({})) == list);
    }
    void openChat(const std::optional<QString> &folder) { openProjectChat(*m_db, m_profile, folder); }
    // Waits for the settings to load first, so the section is not built on an empty map. The
    // window owns the page and deletes it when another central widget is set or the window goes.
    DatabaseSettings *mount()
    {
        (void)QTest::qWaitFor([] { return settingsMapProvider.read().hasData(); }, 10000);
        auto *section = new DatabaseSettings;
        m_window->setCentralWidget(settingsScrollPage(section));
        return section;
    }
    // Skips buttons that are hidden within the window. If several visible ones share the name, the
    // last one found wins; with none the result is nullptr.
    QPushButton *button(QWidget *in, const QString &name)
    {
        QPushButton *found = nullptr;
        for (auto *b : in->findChildren<QPushButton *>(name))
            if (b->isVisibleTo(m_window.get()))
                found = b;
        return found;
    }
    // Looks the button up again at each use instead of keeping the pointer, since the section may
    // replace its rows between two polls.
    void click(QWidget *in, const QString &name)
    {
        QTRY_VERIFY2(button(in, name) && button(in, name)->isEnabled(), qPrintable(name));
        QTest::mouseClick(button(in, name), Qt::LeftButton);
    }
    // The wait ends at the first status that does not begin with "Testing". The click therefore
    // has to set that text before it returns, or the result of an earlier test would be taken for
    // the new one.
    QString testStatus(DatabaseSettings *section, const DbConnectionConfig &c)
    {
        click(section, QStringLiteral("test:") + c.id);
        (void)QTest::qWaitFor([section] { return !section->status().startsWith(QLatin1String("Testing")); }, 30000);
        return section->status();
    }
    QColor statusColor(QWidget *section)
    {
        return section->findChild<QLabel *>(QStringLiteral("dbStatus"))->palette().color(QPalette::WindowText);
    }
    ConnectionEditor *editor()
    {
        ConnectionEditor *found = nullptr;
        // QTRY_VERIFY leaves its function with a plain return, which does not compile in one that
        // returns a pointer. The lambda takes that return; after a timeout the caller gets
        // whatever was found last, possibly nullptr.
        [&] { QTRY_VERIFY((found = m_window->findChild<ConnectionEditor *>()) && found->isVisible()); }();
        return found;
    }
    // The password is left out on purpose: callers write it to the secret store under the config's
    // id. The host keeps the default of DbConnectionConfig.
    DbConnectionConfig serverConfig(const QString &driver, int port)
    {
        DbConnectionConfig c;
        c.id = newId();
        c.name = driver == QLatin1String("postgres") ? QStringLiteral("pg") : QStringLiteral("maria");
        c.driver = driver;
        c.port = port;
        c.database = QStringLiteral("kvtest");
        c.user = QStringLiteral("kv");
        return c;
    }

    // Lets pending shows, layouts and the theme switch land before the picture is taken.
    void shoot(const QString &name)
    {
        // Handling one event can post further ones, such as a layout request after a show, so a
        // single round would not be enough.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        shootSettings(m_window.get(), name);
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        // The data folder comes first, because databaseProvider is read right after it and has to
        // find its place there.
        m_data = std::make_unique<DataFolder>();
        m_project = std::make_unique<QTemporaryDir>();
        m_db = databaseProvider.read();
        m_profile.clear();
        m_window = shownWindow({760, 760});
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Goes from user to used: the widgets first, then the pooled connections, then this test's
    // reference to the database, and the folder holding the files last.
    void cleanup()
    {
        m_window.reset();
        waitTask(dbPool().closeAll());
        m_db.reset();
        m_data.reset();
    }

    void sqliteTestResolvesAgainstTheProject()
    {
        // The connection's file is relative, so the test can only find it through the folder of
        // the open chat.
        openChat(m_project->path());
        DbConnectionConfig lite;
        lite.id = newId();
        lite.name = QStringLiteral("app");
        lite.driver = QStringLiteral("sqlite");
        lite.file = QStringLiteral("db/app.sqlite");
        QDir(m_project->path()).mkpath(QStringLiteral("db"));
        {
            QProcess make;
            make.start(QStringLiteral("python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                       "c.execute('CREATE TABLE a (x)'); c.execute('CREATE TABLE b (y)'); c.commit()"),
                        m_project->path() + QStringLiteral("/db/app.sqlite")});
            QVERIFY(make.waitForFinished(20000) && make.exitCode() == 0);
        }
        store({lite});
        auto *section = mount();
        QTRY_VERIFY(button(section, QStringLiteral("test:") + lite.id));
        // The count comes from the two tables created above. A wrongly resolved path could not
        // give it.
        QCOMPARE(testStatus(section, lite), QStringLiteral("app: connected, 2 tables."));
        QCOMPARE(statusColor(section), KvTheme::kv().ok);
        QTRY_VERIFY(button(section, QStringLiteral("detectEnv")));
        shoot(QStringLiteral("settings-database-dark.png"));
        applyKvTheme(kvThemeData(Brightness::Light));
        shoot(QStringLiteral("settings-database-light.png"));

        // The switch by keyboard: Space writes, and the switch keeps the focus across its own write
        // and the group's update that follows. Then Delete: the keyring item and the row go.
        auto *destructive = section->findChild<ToggleSwitch *>(QStringLiteral("dbDestructive"));
        // Key presses and hasFocus() depend on the window being active, so the test waits for that
        // before it sets the focus.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        destructive->setFocus(Qt::TabFocusReason);
        const auto shown = [] { return settingsMapProvider.read().valueOr({}).value(DbKeys::destructive); };
        // The setting starts out off: the first Space has to store "1" and the second "0".
        for (const QString expected : {QStringLiteral("1"), QStringLiteral("0")}) {
            QTest::keyClick(destructive, Qt::Key_Space);
            QTRY_COMPARE(waitTask(m_db->getSetting(DbKeys::destructive)), std::optional<QString>(expected));
            // The database has the value before the provider's map does. Only once the map shows
            // it can the section have reacted, so the checks on the widget come after this wait.
            QTRY_COMPARE(shown(), expected);
            // The same pointer shows that the update changed the switch in place. A rebuilt switch
            // would have lost the keyboard focus.
            QCOMPARE(section->findChild<ToggleSwitch *>(QStringLiteral("dbDestructive")), destructive);
            QCOMPARE(destructive->isChecked(), expected == QLatin1String("1"));
            QVERIFY(destructive->hasFocus());
        }

        // An SQLite connection has no password of its own here, so one is planted to make its
        // removal visible.
        waitTask(SecretStore().write(DbKeys::password(lite.id), QStringLiteral("pw")));
        click(section, QStringLiteral("delete:") + lite.id);
        QTRY_VERIFY(stored().isEmpty());
        // An empty list does not prove that the password went too, so the keyring item is waited
        // for separately.
        QTRY_COMPARE_WITH_TIMEOUT(secretToolLookup(DbKeys::password(lite.id)), std::nullopt, 10000);
        // The lambda is called again on each poll and searches the labels anew, as the empty-list
        // label may be created or shown only after the row has gone.
        QTRY_VERIFY([&] {
            for (auto *label : section->findChildren<QLabel *>())
                if (label->text() == QLatin1String("No connections") && label->isVisibleTo(m_window.get()))
                    return true;
            return false;
        }());
    }

    void serversConnectRefuseAndDropOldSessionsOnEdit_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::newRow("postgres") << QStringLiteral("postgres");
        // MariaDB is reached through the "mysql" driver, so that is the value stored in the
        // config.
        QTest::newRow("mariadb") << QStringLiteral("mysql");
    }

    void serversConnectRefuseAndDropOldSessionsOnEdit()
    {
        QFETCH(QString, driver);
        const bool pg = driver == QLatin1String("postgres");
        const std::optional<int> port = serverPort(pg ? "KV_PG_PORT" : "KV_MARIADB_PORT");
        // Stands before *port is read, because serverPort() gives nullopt when the environment
        // names no server.
        KV_REQUIRE_SERVICE(port, pg ? "postgres" : "mariadb", "database servers are not running");
        DbConnectionConfig config = serverConfig(driver, *port);
        waitTask(SecretStore().write(DbKeys::password(config.id), QStringLiteral("kvpw")));
        openChat(m_project->path());
        store({config});
        auto *section = mount();
        const QString ok = testStatus(section, config);
        // The number of tables depends on the server's state, so only the text around it is
        // compared.
        QVERIFY2(ok.startsWith(config.name + QStringLiteral(": connected, ")) && ok.endsWith(QLatin1String(" tables.")),
                 qPrintable(ok));
        QCOMPARE(statusColor(section), KvTheme::kv().ok);

        // Overwrites the password under the same id. The next test has to read it again and open a
        // new connection; reusing one opened with the right password would still report
        // "connected".
        waitTask(SecretStore().write(DbKeys::password(config.id), QStringLiteral("wrong")));
        const QString refused = testStatus(section, config);
        QVERIFY2(refused.startsWith(config.name + QStringLiteral(": ")), qPrintable(refused));
        // The status should carry the server's message without the prefix of an exception type.
        QVERIFY(!refused.contains(QLatin1String("Exception: ")));
        QVERIFY(!refused.contains(QLatin1String("connected")));
        QCOMPARE(statusColor(section), KvTheme::kv().warn);
        waitTask(SecretStore().write(DbKeys::password(config.id), QStringLiteral("kvpw")));

        // The rest counts sessions through pg_stat_activity, a PostgreSQL view, so the MariaDB row
        // ends here.
        if (!pg)
            return;
        // The tools hold sessions for two folders; an edit must end both.
        auto observer = PostgresDriver::open(config, QStringLiteral("kvpw"));
        // Counts the sessions of user kv under the program's application name. The pid condition
        // leaves out the observer's own session.
        const auto sessions = [&] {
            return observer
                ->query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'kv' AND "
                                       "application_name = 'korvane' AND pid <> pg_backend_pid()"),
                        std::nullopt)
                .rows.value(0)
                .value(0)
                .toLongLong();
        };
        // Sessions may already be open at this point, so the test compares differences: with 1
        // before, it expects 3 after the two acquires and 1 again after the edit.
        const qint64 before = sessions();
        (void)waitTask(dbPool().acquire(config, QStringLiteral("kvpw"), std::nullopt));
        (void)waitTask(dbPool().acquire(config, QStringLiteral("kvpw"), m_project->path()));
        QTRY_COMPARE(sessions(), before + 2);
        click(section, QStringLiteral("edit:") + config.id);
        ConnectionEditor *dialog = editor();
        // Only the name changes, neither the server nor the password, and saving must still end
        // the sessions of both folders.
        dialog->findChild<QLineEdit *>(QStringLiteral("name"))->setText(QStringLiteral("renamed"));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("save")), Qt::LeftButton);
        QTRY_COMPARE(stored().value(0).name, QStringLiteral("renamed"));
        // Closing is seen from the server's side, where a session can linger briefly after the
        // client has gone, hence the longer timeout.
        QTRY_COMPARE_WITH_TIMEOUT(sessions(), before, 15000);
    }

    void envProposals_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QString>("driver"); // "-": no proposal
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");       // 0: none
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("mysql") << QByteArray("DB_CONNECTION=mysql\nDB_HOST=db\nDB_PORT=3307\nDB_DATABASE=shop\n"
                                             "DB_USERNAME=u\nDB_PASSWORD=p\n")
                               << "mysql" << "db" << 3307 << "shop" << "u" << "p";
        QTest::newRow("mariadb") << QByteArray("DB_CONNECTION=MariaDB\nDB_DATABASE=shop\n") << "mysql" << "127.0.0.1" << 0
                                 << "shop" << "" << "";
        // A port that is no number counts as none. Quotes are stripped, and a # inside them
        // belongs to the value, so the password is s3 #x.
        QTest::newRow("pgsql quoted") << QByteArray("DB_CONNECTION=pgsql\nDB_PORT=abc\nDB_DATABASE=\"my db\"\n"
                                                    "DB_PASSWORD='s3 #x'\n")
                                      << "postgres" << "127.0.0.1" << 0 << "my db" << "" << "s3 #x";
        // The commented-out first line must not win over the second. Outside quotes, a # after a
        // space starts a comment, so "root #admin" gives the user root.
        QTest::newRow("comment") << QByteArray("# DB_CONNECTION=sqlite\nDB_CONNECTION=mysql # local\n"
                                               "DB_USERNAME=root #admin\n")
                                 << "mysql" << "127.0.0.1" << 0 << "" << "root" << "";
        // Without DB_DATABASE the file falls back to database/database.sqlite, which the test
        // checks in its SQLite branch. The host and the other server columns are not compared for
        // this row.
        QTest::newRow("sqlite") << QByteArray("DB_CONNECTION=sqlite\n") << "sqlite" << "127.0.0.1" << 0 << "" << ""
                                << "";
        // A driver that cannot be mapped ends like a missing key: no question appears, only the
        // warning status.
        QTest::newRow("redis") << QByteArray("DB_CONNECTION=redis\n") << "-" << "" << 0 << "" << "" << "";
    }

    void envProposals()
    {
        QFETCH(QByteArray, env);
        QFETCH(QString, driver);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, database);
        QFETCH(QString, user);
        QFETCH(QString, password);
        const QString root = m_project->path();
        // The file is in place before the section is mounted and the button pressed.
        writeFile(root + QStringLiteral("/.env"), env);
        openChat(root);
        auto *section = mount();
        click(section, QStringLiteral("detectEnv"));
        if (driver == QLatin1String("-")) {
            QTRY_COMPARE(section->status(), QStringLiteral("No DB_CONNECTION in ") + root + QStringLiteral("/.env"));
            QCOMPARE(statusColor(section), KvTheme::kv().warn);
            return;
        }
        // The question is looked up from the window, as the dialog need not be a child of the
        // section.
        QTRY_VERIFY(m_window->findChild<DialogCard *>(QStringLiteral("envQuestion")));
        auto *question = m_window->findChild<DialogCard *>(QStringLiteral("envQuestion"));
        QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("saveConnection")), Qt::LeftButton);
        // The proposed connection takes the folder's name, so for a project at /tmp/abc the status
        // reads "Saved abc."
        QTRY_COMPARE(section->status(), QStringLiteral("Saved ") + QFileInfo(root).fileName() + QStringLiteral("."));
        QCOMPARE(statusColor(section), KvTheme::kv().ok);
        const QList<DbConnectionConfig> list = stored();
        QCOMPARE(list.size(), 1);
        const DbConnectionConfig &c = list.first();
        QCOMPARE(c.driver, driver);
        QCOMPARE(c.projectPath, std::optional<QString>(root));
        if (driver == QLatin1String("sqlite")) {
            QCOMPARE(c.file, std::optional<QString>(QStringLiteral("database/database.sqlite")));
        } else {
            QCOMPARE(c.host, host);
            // Zero in the table stands for no port, which the config expresses as nullopt.
            QCOMPARE(c.port, port ? std::optional<int>(port) : std::nullopt);
            QCOMPARE(c.database, database);
            QCOMPARE(c.user, user);
        }
        // An empty password must leave no keyring item at all, not an empty one. There is no
        // polling here, so the password has to be written by the time the status says "Saved".
        QCOMPARE(secretToolLookup(DbKeys::password(c.id)), password.isEmpty() ? std::nullopt : std::optional<QString>(password));
    }

    void detectingAgainReplacesOnlyThisFoldersConnection()
    {
        const QString root = m_project->path();
        QTemporaryDir other;
        DbConnectionConfig elsewhere;
        elsewhere.id = newId();
        // Both prepared connections bear the name the proposal will get. One is bound to another
        // folder and one to none, so neither may be replaced.
        elsewhere.name = QFileInfo(root).fileName();
        elsewhere.projectPath = other.path();
        DbConnectionConfig global = elsewhere;
        global.id = newId();
        global.projectPath.reset();
        store({elsewhere, global});
        // An absolute path outside the project, which is what brings up the warning label checked
        // below.
        writeFile(root + QStringLiteral("/.env"), "DB_CONNECTION=sqlite\nDB_DATABASE=/tmp/outside.sqlite\n");
        openChat(root);
        auto *section = mount();
        QString firstId;
        // The first round adds the folder's connection, the second has to replace it.
        for (int round = 0; round < 2; ++round) {
            click(section, QStringLiteral("detectEnv"));
            QTRY_VERIFY(m_window->findChild<DialogCard *>(QStringLiteral("envQuestion")));
            auto *question = m_window->findChild<DialogCard *>(QStringLiteral("envQuestion"));
            QVERIFY(question->findChild<QLabel *>(QStringLiteral("envText"))->text().contains(QLatin1String("/tmp/outside.sqlite")));
            auto *warning = question->findChild<QLabel *>(QStringLiteral("envWarning"));
            QVERIFY(warning);
            QCOMPARE(warning->palette().color(QPalette::WindowText), KvTheme::kv().warn);
            if (round == 0)
                shoot(QStringLiteral("settings-database-env-warning.png"));
            QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("saveConnection")), Qt::LeftButton);
            // The dialog must be gone before the next round, which would otherwise find this one
            // again and press its button.
            QTRY_VERIFY(!m_window->findChild<DialogCard *>(QStringLiteral("envQuestion")));
            // In the first round firstId is empty, so the size of 3 is the real check. In the
            // second the size is 3 from the start, and only the changed id shows that the entry
            // was replaced.
            QTRY_VERIFY(stored().size() == 3 && stored().last().id != firstId);
            const DbConnectionConfig mine = stored().last();
            QCOMPARE(mine.projectPath, std::optional<QString>(root));
            firstId = mine.id;
        }
        // The other two keep their places at the front, since the replacement is appended at the
        // end.
        QCOMPARE(stored().value(0).id, elsewhere.id);
        QCOMPARE(stored().value(1).id, global.id);

        // A file inside the project carries no warning.
        writeFile(root + QStringLiteral("/.env"), "DB_CONNECTION=sqlite\n");
        DbConnectionConfig inside;
        inside.driver = QStringLiteral("sqlite");
        inside.name = QStringLiteral("x");
        inside.file = QStringLiteral("database/database.sqlite");
        QVERIFY(!DatabaseSettings::proposalText(inside, root).warning);
        // A relative path can leave the project as well: ../x.sqlite resolves to the folder above
        // root.
        inside.file = QStringLiteral("../x.sqlite");
        QVERIFY(DatabaseSettings::proposalText(inside, root).warning);
    }

    void editorSaves_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("all empty") << "empty";
        QTest::newRow("port abc") << "port";
        QTest::newRow("postgres to sqlite") << "sqlite";
    }

    void editorSaves()
    {
        QFETCH(QString, kind);
        // Neither a connection to edit nor an open project, so the result must have no
        // projectPath.
        auto *dialog = new ConnectionEditor(std::nullopt, std::nullopt);
        m_window->setCentralWidget(dialog);
        // Clears any prefilled text, so that the values checked below come from the editor's
        // fallbacks.
        for (const char *name : {"name", "host", "port", "database", "user"})
            dialog->findChild<QLineEdit *>(QString::fromLatin1(name))->clear();
        if (kind == QLatin1String("port"))
            dialog->findChild<QLineEdit *>(QStringLiteral("port"))->setText(QStringLiteral("abc"));
        if (kind == QLatin1String("sqlite")) {
            // Fills the server fields as PostgreSQL and then switches to SQLite. The values must
            // survive the switch in the result, although the SQLite driver works with a file.
            choose(dialog->findChild<SettingsSelect *>(QStringLiteral("driver")), QStringLiteral("PostgreSQL"));
            dialog->findChild<QLineEdit *>(QStringLiteral("host"))->setText(QStringLiteral("pg.local"));
            dialog->findChild<QLineEdit *>(QStringLiteral("database"))->setText(QStringLiteral("shop"));
            dialog->findChild<QLineEdit *>(QStringLiteral("user"))->setText(QStringLiteral("me"));
            choose(dialog->findChild<SettingsSelect *>(QStringLiteral("driver")), QStringLiteral("SQLite"));
        }
        const DbConnectionConfig c = dialog->result();
        QVERIFY(!c.port);
        QVERIFY(!c.projectPath);
        if (kind == QLatin1String("sqlite")) {
            QCOMPARE(c.driver, QStringLiteral("sqlite"));
            // With no name typed, the database's name is used.
            QCOMPARE(c.name, QStringLiteral("shop"));
            QCOMPARE(c.host, QStringLiteral("pg.local"));
            QCOMPARE(c.database, QStringLiteral("shop"));
            QCOMPARE(c.user, QStringLiteral("me"));
            QCOMPARE(c.file, std::optional<QString>(QStringLiteral("database/database.sqlite")));
        } else {
            QCOMPARE(c.driver, QStringLiteral("mysql"));
            // With the database empty as well, the name falls back to the driver. This branch also
            // serves the "abc" row, whose port the check above expects to be unset.
            QCOMPARE(c.name, QStringLiteral("mysql"));
            QCOMPARE(c.host, QStringLiteral("127.0.0.1"));
            QVERIFY(c.database.isEmpty() && c.user.isEmpty() && !c.file);
        }
    }

    void editorPasswords()
    {
        DbConnectionConfig existing;
        existing.id = newId();
        existing.name = QStringLiteral("main");
        waitTask(SecretStore().write(DbKeys::password(existing.id), QStringLiteral("old")));
        auto *dialog = new ConnectionEditor(existing, std::nullopt);
        m_window->setCentralWidget(dialog);
        QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("password"))->placeholderText(),
                 QStringLiteral("unchanged unless typed"));
        // The password field was not touched, so saving must keep the stored secret instead of
        // overwriting it with the empty text.
        dialog->save();
        QCOMPARE(secretToolLookup(DbKeys::password(existing.id)), std::optional<QString>(QStringLiteral("old")));
        dialog = new ConnectionEditor(existing, std::nullopt);
        m_window->setCentralWidget(dialog);
        // Three spaces are a valid password: the text must be neither trimmed nor taken for an
        // untouched field.
        dialog->findChild<QLineEdit *>(QStringLiteral("password"))->setText(QStringLiteral("   "));
        dialog->save();
        QTRY_COMPARE(secretToolLookup(DbKeys::password(existing.id)), std::optional<QString>(QStringLiteral("   ")));
        waitTask(SecretStore().remove(DbKeys::password(existing.id)));
    }

    void editorBinding_data()
    {
        QTest::addColumn<QString>("own");   // the connection's folder; "-": adding; "": all projects
        QTest::addColumn<QString>("open");  // the open project; "": none
        QTest::addColumn<QString>("box");   // the box's text; "": no box
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("saved"); // projectPath after Save; "": none

        // A new connection starts out bound to the open project.
        QTest::newRow("add in a project") << "-" << "/p/shop" << "Only for shop" << true << "/p/shop";
        QTest::newRow("add without a project") << "-" << "" << "" << false << "";
        // The box names the connection's own folder, not the open one, so saving cannot move it to
        // another project unnoticed.
        QTest::newRow("bound, another open") << "/p/blog" << "/p/shop" << "Only for blog" << true << "/p/blog";
        QTest::newRow("bound, none open") << "/p/blog" << "" << "Only for blog" << true << "/p/blog";
        // The box offers the open project but stays unticked, so saving an edit does not bind a
        // connection meant for all projects.
        QTest::newRow("unbound, one open") << "" << "/p/shop" << "Only for shop" << false << "";
    }

    void editorBinding()
    {
        QFETCH(QString, own);
        QFETCH(QString, open);
        QFETCH(QString, box);
        QFETCH(bool, ticked);
        QFETCH(QString, saved);
        std::optional<DbConnectionConfig> editing;
        // Leaves editing empty for "-", which makes the editor add. An empty string edits a
        // connection without a folder.
        if (own != QLatin1String("-")) {
            DbConnectionConfig c;
            c.id = QStringLiteral("c1");
            c.name = QStringLiteral("main");
            if (!own.isEmpty())
                c.projectPath = own;
            editing = c;
        }
        auto *dialog = new ConnectionEditor(editing, open.isEmpty() ? std::nullopt : std::optional<QString>(open));
        m_window->setCentralWidget(dialog);
        auto *check = dialog->findChild<QCheckBox *>(QStringLiteral("onlyForProject"));
        // The box must be missing exactly when there is neither a bound folder nor an open project
        // to name.
        QCOMPARE(check != nullptr, !box.isEmpty());
        if (check) {
            QCOMPARE(check->text(), box);
            QCOMPARE(check->isChecked(), ticked);
        }
        QCOMPARE(dialog->result().projectPath, saved.isEmpty() ? std::nullopt : std::optional<QString>(saved));
        if (editing)
            QCOMPARE(dialog->result().id, QStringLiteral("c1"));
        // Unticking is what unbinds.
        if (check && check->isChecked()) {
            check->click();
            QVERIFY(!dialog->result().projectPath);
        }
    }

    // Detect from .env replaces the folder's connection and its stored password; Delete all data then
    // removes every keyring item of the program, also one no setting names any more.
    void deleteAllDataLeavesNoKeyringItem()
    {
        const QString root = m_project->path();
        openChat(root);
        auto *section = mount();
        QStringList ids;
        for (const char *password : {"first-secret", "second-secret"}) {
            writeFile(root + QStringLiteral("/.env"), QByteArray("DB_CONNECTION=pgsql\nDB_DATABASE=shop\nDB_PASSWORD=") + password + '\n');
            click(section, QStringLiteral("detectEnv"));
            QTRY_VERIFY(m_window->findChild<DialogCard *>(QStringLiteral("envQuestion")));
            auto *question = m_window->findChild<DialogCard *>(QStringLiteral("envQuestion"));
            QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("saveConnection")), Qt::LeftButton);
            // One entry with an id not seen before means that the earlier connection was replaced,
            // in the first round simply that one was added.
            QTRY_VERIFY(stored().size() == 1 && !ids.contains(stored().first().id));
            ids << stored().first().id;
            QTRY_COMPARE(secretToolLookup(DbKeys::password(ids.last())), std::optional<QString>(QString::fromLatin1(password)));
        }
        // The second adoption has to remove the password of the connection it replaced, as no
        // setting leads to that id any more.
        QTRY_COMPARE(secretToolLookup(DbKeys::password(ids.first())), std::nullopt);
        QVERIFY(secretToolItems().contains(DbKeys::password(ids.last())));
        // An item nothing refers to (left by an older version, a crash between two steps).
        waitTask(secretStoreProvider.read()->write(QStringLiteral("db.forgotten.password"), QStringLiteral("x")));
        QVERIFY(secretToolItems().contains(QStringLiteral("db.forgotten.password")));

        waitTask(deleteAllData());
        // The whole list is compared, so a deletion that only followed the stored connections
        // would fail on the forgotten item.
        QCOMPARE(secretToolItems(), QStringList());
    }
};

QTEST_MAIN(TestDatabaseSettings)
#include "tst_database_settings_gui.moc"
