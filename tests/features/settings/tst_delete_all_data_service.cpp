/*
 * Drives one whole deletion from the settings dialog and checks what is gone and what must stay.
 * Two stores sync through one shared folder: the other computer exports its chats there, and this
 * one imports them next to its own. The test fills the database, keyring and data folders, opens a
 * chat with a running shell, and then clicks through to the delete button. Afterwards it looks at
 * each of these places, then exports and imports once more to show that the wipe did not travel
 * through the shared folder.
 */
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "features/chat/chat_screen.h"
#include "features/settings/settings_dialog.h"
#include "features/terminal/terminal_registry.h"
#include "features/shell/shell_screen.h"
#include "keyring_lookup.h"
#include "screenshots.h"
#include "sync/sync_engine.h"
#include "sync/sync_machine.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "dialog_shot.h"
#include "features/shell/shell_shot.h"

#include <QAbstractButton>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kv;
using namespace kv::test;

namespace {

// The table name is joined straight into the SQL, so pass fixed names only. COUNT(*) gives an
// integer even for an empty table, which is why the qint64 alternative can be taken without a
// check.
qint64 rowsIn(AppDatabase &db, const QString &table)
{
    return waitTask(db.run([table](DbContext &ctx) {
        return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table));
    }));
}

// Inserts the conversation before its message, because the message carries the conversation's id.
// Each step is waited for, so the rows are stored by the time the id is returned.
QString addChat(AppDatabase &db, const QString &profile, const QString &title)
{
    const QString id = newId();
    ConversationPatch c = ConversationPatch::insert(id, profile, atSecs(1), atSecs(1));
    c.title = title;
    waitTask(db.insertConversation(c));
    MessagePatch m = MessagePatch::insert(newId(), id, 0, MessageRole::User, atSecs(2), atSecs(2));
    m.content = QStringLiteral("hello");
    waitTask(db.insertMessage(m));
    return id;
}

// A sync engine over this computer's store, as the sync service would make it.
std::unique_ptr<SyncEngine> thisComputer(const std::shared_ptr<AppDatabase> &db, const QString &folder)
{
    // Stands in for fetching an attachment and reports false every time, so importing here brings
    // in no attachment files.
    auto download = [](QString) -> QCoro::Task<bool> { return []() -> QCoro::Task<bool> { co_return false; }(); };
    // Both calls use the same computer id, so the import before the wipe and the export after it
    // count as one machine to the shared folder.
    return std::make_unique<SyncEngine>(db, folder, QStringLiteral("this-computer"), QStringLiteral("this"),
                                        attachmentServiceProvider.read()->rootDir(), download, secretStoreProvider.read());
}

} // namespace

// "Delete all data" from the settings dialog over a real store, the session keyring, real folders
// and a shared sync folder that another data folder also syncs.
class TestDeleteAllData : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Comes before anything reads a path or a provider, so the test works in its own home.
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    void wipesThisComputerOnly()
    {
        // Declared before the provider scope and so destroyed after it: the folder outlives the
        // providers that keep files in it. The variable is set before the first provider is read,
        // since Qt derives the app data location from it.
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        auto scope = std::make_unique<ProviderScope>();
        const auto db = databaseProvider.read();
        const auto secrets = secretStoreProvider.read();

        // Another computer's chats, already in the shared folder.
        TempDir shared;
        SyncMachine other;
        const QString otherProfile = newId();
        waitTask(other.db->upsertProfile(ProfilePatch::insert(otherProfile, QStringLiteral("Desk"),
                                                                   QStringLiteral("http://127.0.0.1:9"), atSecs(0), atSecs(0))));
        // These two ids are kept to the end, where the other store must still find both chats.
        const QStringList otherChats = {addChat(*other.db, otherProfile, QStringLiteral("One")),
                                        addChat(*other.db, otherProfile, QStringLiteral("Two"))};
        (void)other.exportTo(shared.path());

        // This computer: two profiles, a paired server, a database connection, both search keys,
        // attachments, tool logs, global notes, queued outbox rows and the other computer's chats.
        const QStringList profiles = {newId(), newId()};
        // Collects one chat id per profile; the first is the chat opened later with a shell.
        QStringList mine;
        for (const QString &id : profiles) {
            waitTask(db->upsertProfile(ProfilePatch::insert(id, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9"),
                                                                 QDateTime::currentDateTime(), QDateTime::currentDateTime())));
            waitTask(secrets->write(SecretStore::profileKeyName(id), QStringLiteral("sk-") + id));
            mine << addChat(*db, id, QStringLiteral("Mine"));
        }
        const QString server = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(db->upsertServer(ServerPatch::insert(server, QStringLiteral("mini"), QStringLiteral("mini.tail"),
                                                           QStringLiteral("https://mini.tail:8443"), now, now, now)));
        waitTask(secrets->write(SecretStore::serverTokenName(server), QStringLiteral("token")));
        // One connection has the text id c1, the other the number 7 and no name. Both have a
        // keyring password below, db.c1.password and db.7.password, so the wipe has to cope with
        // either kind of id.
        waitTask(db->setSetting(QStringLiteral("db.connections"),
                                QStringLiteral(R"([{"id":"c1","name":"app","driver":"postgres"},{"id":7}])")));
        const QStringList items = {SecretStore::profileKeyName(profiles[0]), SecretStore::profileKeyName(profiles[1]),
                                   SecretStore::serverTokenName(server), QStringLiteral("db.c1.password"),
                                   QStringLiteral("db.7.password"), SecretStore::providerKeyName(QStringLiteral("brave")),
                                   SecretStore::providerKeyName(QStringLiteral("tavily"))};
        // The first three items, two profile keys and the server token, were written above; mid(3)
        // adds the remaining four.
        for (const QString &item : items.mid(3))
            waitTask(secrets->write(item, QStringLiteral("secret")));
        // Proves that each secret is really in the keyring first; otherwise the same lookup after
        // the wipe would pass for an item that was never stored.
        for (const QString &item : items)
            QVERIFY2(secretToolLookup(item), qPrintable(item));
        const QString attachments = attachmentServiceProvider.read()->rootDir();
        // Opening for writing creates an empty file, and the temporary QFile closes it at the end
        // of the statement.
        QFile(attachments + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly);
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        for (const QString &folder : {QStringLiteral("/tool-logs/c1"), QStringLiteral("/notes")})
            QVERIFY(QDir().mkpath(appData + folder));
        QFile(appData + QStringLiteral("/tool-logs/c1/run.log")).open(QIODevice::WriteOnly);
        QFile(appData + QStringLiteral("/notes/decisions.md")).open(QIODevice::WriteOnly);
        (void)waitTask(thisComputer(db, shared.path())->importRemote());
        // Two chats of this computer plus the two imported ones.
        QCOMPARE(rowsIn(*db, QStringLiteral("conversations")), 4);
        // Changes must be waiting to be sent, or the empty outbox after the wipe would prove
        // nothing.
        QVERIFY(waitTask(db->countSyncChanges()) > 0);

        QMainWindow window;
        window.setCentralWidget(new ShellScreen);
        window.resize(1100, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        // One of the chats open, its shell running (Ctrl+` shows the terminal).
        TempDir shellHome;
        // An empty startup file in ZDOTDIR keeps zsh from reading the user's own and from offering
        // its first-run setup.
        shellHome.write(QStringLiteral(".zshrc"), QByteArray());
        qputenv("ZDOTDIR", shellHome.path().toLocal8Bit());
        activeConversationIdProvider.notifier().setState(mine.first());
        QTRY_VERIFY(window.findChild<ChatScreen *>() && window.findChild<ChatScreen *>()->isVisible());
        QTest::keyClick(window.windowHandle(), Qt::Key_QuoteLeft, Qt::ControlModifier);
        std::shared_ptr<TerminalSession> shell;
        // Assigns inside the condition, so each retry asks the registry again until the session
        // exists and its process has an id.
        QTRY_VERIFY_WITH_TIMEOUT((shell = terminalRegistryProvider.notifier().get(mine.first())) && shell->pid() > 0, 30000);
        // Only the number is kept. Releasing the pointer matters: a reference held here could keep
        // the session alive after the registry has dropped it.
        const pid_t shellPid = pid_t(shell->pid());
        shell.reset();
        DialogHost *host = DialogHost::of(&window);
        // Walks from the settings dialog to the confirmation question. The top card is asked for
        // anew at each step because the question opens above the settings card.
        const auto openDelete = [&] {
            (void)showSettingsDialog(window.centralWidget());
            QTRY_VERIFY(host->topCard());
            QTest::mouseClick(host->topCard()->findChild<QAbstractButton *>(QStringLiteral("rail_context")), Qt::LeftButton);
            QTest::mouseClick(host->topCard()->findChild<QPushButton *>(QStringLiteral("deleteAllData")), Qt::LeftButton);
            QTRY_VERIFY(host->topCard()->objectName() == QLatin1String("deleteAllQuestion"));
        };
        openDelete();
        shootDialog(&window, QStringLiteral("settings-delete-all-question.png"), KvTheme::kv());
        QTest::mouseClick(host->topCard()->findChild<QPushButton *>(QStringLiteral("deleteEverything")), Qt::LeftButton);

        // The settings dialog closes once everything is gone.
        QTRY_VERIFY_WITH_TIMEOUT(host->openCount() == 0, 30000);
        // The same list as before the wipe, so each secret that was seen present is now seen
        // absent.
        for (const QString &item : items)
            QVERIFY2(!secretToolLookup(item), qPrintable(item));
        // The outbox is on the list too: a wipe that queued its deletions would leave rows there
        // and pass them on at the next sync.
        for (const QString &table : {QStringLiteral("profiles"), QStringLiteral("conversations"), QStringLiteral("messages"),
                                     QStringLiteral("servers"), QStringLiteral("settings"), QStringLiteral("sync_outbox")})
            QCOMPARE(rowsIn(*db, table), 0);
        // The attachments folder itself stays and is only emptied, whereas the tool logs and notes
        // folders are removed altogether.
        QVERIFY(QDir(attachments).exists());
        QVERIFY(QDir(attachments).isEmpty());
        QVERIFY(!QDir(appData + QStringLiteral("/tool-logs")).exists());
        QVERIFY(!QDir(appData + QStringLiteral("/notes")).exists());
        // The deleted chat's shell has ended.
        QVERIFY(terminalRegistryProvider.read().isEmpty());
        // Signal 0 sends nothing and only asks whether the process exists. It is retried because a
        // process can linger for a moment after being told to end.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(shellPid, 0) != 0, 10000);
        QTRY_VERIFY(window.findChild<QWidget *>(QStringLiteral("kvOnboardingCard"))
                    && window.findChild<QWidget *>(QStringLiteral("kvOnboardingCard"))->isVisible());
        shootShell(&window, QStringLiteral("settings-after-delete-all.png"), KvTheme::kv());

        // Syncing the same folder again sends no deletes: the other computer keeps its chats.
        const SyncReport sent = waitTask(thisComputer(db, shared.path())->exportPending());
        // Zero sent changes shows the sending side; the import below shows the receiving side,
        // with both chats still there.
        QCOMPARE(sent.sent, 0);
        (void)other.importFrom(shared.path());
        for (const QString &chat : otherChats)
            QVERIFY(waitTask(other.db->getConversation(chat)));
        // The window closes and the database finishes its queued work while the provider scope and
        // the data folder still exist.
        window.close();
        waitTask(db->drain());
    }
};

QTEST_MAIN(TestDeleteAllData)
#include "tst_delete_all_data_service.moc"
