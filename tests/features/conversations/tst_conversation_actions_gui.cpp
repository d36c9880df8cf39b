// The conversation actions on a real store with real attachment files, through their real dialogs.
#include "chat_fixture.h"
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "core/terminal/terminal_session.h"
#include "features/conversations/conversation_actions.h"
#include "features/conversations/conversation_menu.h"
#include "features/conversations/conversation_exporter.h"
#include "features/conversations/project_move_card.h"
#include "ui/question_card.h"
#include "features/terminal/terminal_registry.h"
#include "held_store.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/snack_bar.h"
#include "ui/text_prompt_dialog.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// A fixed time in the past. An action that stamps the current time moves a chat away from it, so
// one comparison tells whether the chat was touched. Its date also appears in the proposed export
// names.
const QDateTime kOld = QDateTime(QDate(2024, 5, 1), QTime(9, 0));

} // namespace

// Each test calls an action with m_context, finds the card it opens through the dialog host,
// answers it as a user would and then reads the store and the attachment files again. The actions
// run on after the call returns, so a test first waits with settle(), for a file to vanish or for
// a snack bar.
class TestConversationActions : public QObject {
    Q_OBJECT

    std::unique_ptr<ChatFixture> m_fixture;
    // Declared after the fixture and so destroyed before it: the widgets go while the store they
    // use still exists.
    std::unique_ptr<QMainWindow> m_window;
    // Owned by the window once it is the central widget. One test deletes it early and sets this
    // to null; after that host() must not be used.
    QWidget *m_context = nullptr;
    // Copied when the test object is made, before any test puts its own function in place, so
    // cleanup() can bring the real chooser back.
    ConversationMenu::SavePathChooser m_systemSave = ConversationMenu::savePathChooser;

    [[nodiscard]] std::shared_ptr<AppDatabase> db() { return m_fixture->db(); }
    [[nodiscard]] DialogHost *host() { return DialogHost::of(m_context); }

    // A chat last touched long ago, so a changed updated time shows.
    QString addChat(const QString &title, std::optional<QString> project = std::nullopt,
                    std::optional<QString> bookmark = std::nullopt)
    {
        const QString id = newId();
        ConversationPatch c = ConversationPatch::insert(id, m_fixture->profileId, kOld, kOld);
        c.title = title;
        c.projectPath = project;
        c.projectBookmark = bookmark;
        waitTask(db()->insertConversation(c));
        return id;
    }

    // Reads the row anew on each call. It takes the value without a check, so it is only for chats
    // that exist; after a delete the tests ask getConversation() directly.
    Conversation chat(const QString &id) { return *waitTask(db()->getConversation(id)); }

    // A message with one stored attachment file; gives the file's absolute path.
    QString addMessageWithFile(const QString &conversationId)
    {
        const QString messageId = newId();
        // The message row goes in first because the attachment row refers to it. The sequence
        // number is always 1, so this is meant to be called once per chat.
        waitTask(db()->insertMessage(MessagePatch::insert(messageId, conversationId, 1, MessageRole::User,
                                                               kOld, kOld)));
        // Writes a real file of five bytes, which the export test later finds as "a.txt
        // (text/plain, 5 B)".
        const PendingAttachment stored = waitTask(
            attachmentServiceProvider.read()->importBytes("hello", QStringLiteral("a.txt"), false));
        // The row keeps the stored path, while the tests get the absolute one, which they need to
        // look for the file on disk.
        waitTask(db()->insertAttachment(AttachmentPatch::insert(newId(), messageId, QStringLiteral("file"),
                                                                     stored.name, stored.mime, stored.sizeBytes,
                                                                     stored.storedPath, kOld)));
        return stored.path;
    }

    // The dialogs are closed and every store job they started has run.
    void settle()
    {
        // Waiting for the card comes first: a drain done while the card is still open could finish
        // before the answer has started its store job.
        QTRY_VERIFY(!host()->topCard());
        waitTask(db()->drain());
    }

    template<typename Card>
    Card *waitCard()
    {
        // Polls until the top card has the wanted type and gives null after ten seconds. The check
        // is left to the caller, because QVERIFY returns without a value and cannot be used in a
        // function that has to give one. Callers must test the pointer before using it.
        Card *card = nullptr;
        if (!QTest::qWaitFor([&] { return (card = qobject_cast<Card *>(host()->topCard())) != nullptr; }, 10000))
            return nullptr;
        return card;
    }

private Q_SLOTS:
    // Runs before each test and each data row, so every one starts with a new store and a window
    // without cards or snack bars.
    void init()
    {
        m_fixture = std::make_unique<ChatFixture>();
        m_window = std::make_unique<QMainWindow>();
        m_context = new QWidget;
        m_window->setCentralWidget(m_context);
        m_window->resize(900, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // The replaced choosers hold references to local variables of their test. Putting the real
        // one back here works even when a test stops at a failed check.
        ConversationMenu::savePathChooser = m_systemSave;
        // The window goes first, so that no widget is left using the store when the fixture is
        // destroyed.
        m_window.reset();
        m_fixture.reset();
    }

    // A title of blanks only is dropped and leaves both the old title and the updated time.
    // Otherwise the blanks around the title are removed, and the rename counts as a change to the
    // chat.
    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("touched");
        QTest::addRow("blank") << QStringLiteral("   ") << QStringLiteral("Old") << false;
        QTest::addRow("blanks around") << QStringLiteral("  New  ") << QStringLiteral("New") << true;
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, title);
        QFETCH(bool, touched);
        const QString id = addChat(QStringLiteral("Old"));
        ConversationMenu::rename(m_context, chat(id));
        auto *card = waitCard<TextPromptCard>();
        QVERIFY(card);
        // The prompt starts with the present title, so a rename is an edit and not a new entry.
        QCOMPARE(card->lineEdit()->text(), QStringLiteral("Old"));
        card->lineEdit()->setText(typed);
        QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
        settle();
        const Conversation after = chat(id);
        QCOMPARE(after.title, title);
        // For the blank row this shows that nothing was written, not merely that the same title
        // was written again.
        QCOMPARE(after.updatedAt != kOld, touched);
    }

    // Pins, sets a project, unpins and removes the project. Each step is settled before the next,
    // because togglePin() is handed a copy of the chat and needs one that already has the last
    // change.
    void pinAndProjectKeepTheUpdatedTime()
    {
        const QString id = addChat(QStringLiteral("Chat"));
        ConversationMenu::togglePin(m_context, chat(id));
        settle();
        QVERIFY(chat(id).pinned);
        ConversationMenu::setProject(m_context, id, QStringLiteral("/work/a"), QStringLiteral("bm"));
        settle();
        QCOMPARE(chat(id).projectPath, QStringLiteral("/work/a"));
        QCOMPARE(chat(id).projectBookmark, QStringLiteral("bm"));
        ConversationMenu::togglePin(m_context, chat(id));
        settle();
        // The folder and its bookmark are cleared together; a bookmark left behind would belong to
        // no project.
        ConversationMenu::setProject(m_context, id, std::nullopt, std::nullopt);
        settle();
        const Conversation after = chat(id);
        QVERIFY(!after.pinned);
        QCOMPARE(after.projectPath, std::nullopt);
        QCOMPARE(after.projectBookmark, std::nullopt);
        // One check at the end covers all four writes, since any of them would have moved the time
        // for good.
        QCOMPARE(after.updatedAt, kOld);
    }

    void menuRows()
    {
        const auto values = [](const Conversation &c) {
            // Lists the labels in order. The empty ones stand between the groups, so the
            // comparison fixes the grouping as well.
            QStringList out;
            for (const auto &e : ConversationMenu::menuEntries(c))
                out << e.label;
            return out;
        };
        Conversation loose = chat(addChat(QStringLiteral("a")));
        QCOMPARE(values(loose), (QStringList{QStringLiteral("Rename"), QStringLiteral("Pin"), QString(),
                                             QStringLiteral("Move to project…"), QString(),
                                             QStringLiteral("Export as Markdown…"), QStringLiteral("Export as JSON…"),
                                             QString(), QStringLiteral("Delete…")}));
        // Changed in memory only: the menu is built from the conversation it is given and not from
        // the store.
        loose.pinned = true;
        loose.projectPath = QStringLiteral("/p");
        QVERIFY(values(loose).contains(QStringLiteral("Unpin")));
        // After Rename, Unpin, the gap and the move entry, index 4 is the place where a chat
        // without a project has its second gap.
        QCOMPARE(values(loose).at(4), QStringLiteral("Remove from project"));
    }

    // No chat has a project, so there are no folders to offer, and the divider that would set them
    // apart from "Other folder…" is left out too.
    void moveDialogWithoutProjects()
    {
        const QString id = addChat(QStringLiteral("Loose"));
        ConversationMenu::moveToProject(m_context, chat(id));
        auto *card = waitCard<ProjectMoveCard>();
        QVERIFY(card);
        QCOMPARE(card->rows().size(), 0);
        QVERIFY(!card->hasDivider());
        QCOMPARE(card->otherFolder()->text(), QStringLiteral("Other folder…"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(),
                 QStringLiteral("Move \"Loose\" to a project"));
        // Escape is a cancel: the card closes and the chat stays without a project.
        QTest::keyClick(card, Qt::Key_Escape);
        settle();
        QCOMPARE(chat(id).projectPath, std::nullopt);
    }

    void moveDialogListsFoldersInLowerCaseOrder()
    {
        addChat(QStringLiteral("z1"), QStringLiteral("/w/Zeta"));
        addChat(QStringLiteral("a1"), QStringLiteral("/w/alpha"));
        // Only one of the two chats in this folder has a bookmark. The folder's entry has to pick
        // it up although the other chat lacks it.
        addChat(QStringLiteral("z2"), QStringLiteral("/w/Zeta"), QStringLiteral("zeta-bookmark"));
        const QString id = addChat(QStringLiteral("Mover"), QStringLiteral("/w/alpha"));
        const QList<ProjectEntry> entries = waitTask(ConversationActions::projects());
        // Folders are gathered from the chats, one entry per path. Mover itself counts, which
        // makes two for alpha. By character code a capital Z comes before a small a, so a plain
        // sort would put Zeta first; comparing in lower case puts alpha first.
        QCOMPARE(entries, (QList<ProjectEntry>{{QStringLiteral("/w/alpha"), 2, std::nullopt},
                                               {QStringLiteral("/w/Zeta"), 2, QStringLiteral("zeta-bookmark")}}));

        ConversationMenu::moveToProject(m_context, chat(id));
        auto *card = waitCard<ProjectMoveCard>();
        QVERIFY(card);
        QVERIFY(card->hasDivider());
        const QList<ProjectOptionRow *> rows = card->rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0)->text(), QStringLiteral("alpha"));
        // The folder the chat is already in is marked as the current one.
        QVERIFY(rows.at(0)->isCurrent());
        QVERIFY(!rows.at(1)->isCurrent());
        QCOMPARE(ConversationMenu::countText(1), QStringLiteral("1 chat"));
        QCOMPARE(ConversationMenu::countText(2), QStringLiteral("2 chats"));
        QTest::mouseClick(rows.at(1), Qt::LeftButton);
        settle();
        QCOMPARE(chat(id).projectPath, QStringLiteral("/w/Zeta"));
        // Picking a folder stores its bookmark along with the path, so the bookmark that another
        // chat brought in now belongs to this one as well.
        QCOMPARE(chat(id).projectBookmark, QStringLiteral("zeta-bookmark"));
        QCOMPARE(chat(id).updatedAt, kOld);
    }

    void deleteOpenChatRemovesRowsFilesAndTerminal()
    {
        // The terminal starts a real shell. ZDOTDIR makes zsh read its startup files from this
        // folder, and the empty .zshrc keeps the user's own settings out and stops zsh from
        // offering its setup for new users.
        TempDir shellHome;
        qputenv("ZDOTDIR", shellHome.path().toLocal8Bit());
        shellHome.write(QStringLiteral(".zshrc"), QByteArray());
        const QString id = addChat(QStringLiteral("Doomed"));
        const QString other = addChat(QStringLiteral("Kept"));
        const QString file = addMessageWithFile(id);
        const QString keptFile = addMessageWithFile(other);
        QVERIFY(QFile::exists(file));
        // Makes the doomed chat the open one, so the delete also has to clear the selection.
        activeConversationIdProvider.notifier().setState(id);
        // The test holds the session itself, so the check below is about the registry forgetting
        // it and not about the object being destroyed.
        const std::shared_ptr<TerminalSession> session =
            terminalRegistryProvider.notifier().open(id, shellHome.path());
        QVERIFY(session);

        ConversationMenu::deleteConversation(m_context, chat(id));
        auto *card = waitCard<QuestionCard>();
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Delete \"Doomed\"?"));
        QTest::mouseClick(card->button(QStringLiteral("delete")), Qt::LeftButton);
        // The files go last.
        QTRY_VERIFY(!QFile::exists(file));

        // Once the file is gone, the earlier steps of the delete are done, so these checks need no
        // retries.
        QCOMPARE(waitTask(db()->getConversation(id)), std::nullopt);
        QVERIFY(waitTask(db()->getMessages(id)).isEmpty());
        QCOMPARE(activeConversationIdProvider.read(), std::nullopt);
        QVERIFY(!terminalRegistryProvider.notifier().get(id));
        // The other chat and its file stay.
        QVERIFY(waitTask(db()->getConversation(other)));
        QVERIFY(QFile::exists(keptFile));
    }

    // The selection is cleared only when the open chat is the one deleted. deleteNow() skips the
    // question and can be awaited, so no card is involved.
    void deletingAnotherChatKeepsTheOpenOne()
    {
        const QString open = addChat(QStringLiteral("Open"));
        const QString other = addChat(QStringLiteral("Other"));
        activeConversationIdProvider.notifier().setState(open);
        waitTask(ConversationActions::deleteNow(other));
        QCOMPARE(activeConversationIdProvider.read(), open);
    }

    void failedDeleteKeepsRowsAndFiles()
    {
        const QString id = addChat(QStringLiteral("Stays"));
        const QString file = addMessageWithFile(id);
        // The trigger makes SQLite refuse the delete with a message of its own. Being temporary,
        // it belongs to this database connection and goes away with it.
        waitTask(db()->run([](DbContext &ctx) {
            ctx.execute(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE DELETE ON conversations "
                                       "BEGIN SELECT RAISE(ABORT, 'the disk said no'); END"));
        }));
        ConversationMenu::deleteConversation(m_context, chat(id));
        auto *card = waitCard<QuestionCard>();
        QVERIFY(card);
        QTest::mouseClick(card->button(QStringLiteral("delete")), Qt::LeftButton);
        QTRY_VERIFY(currentSnackBar(m_context));
        QVERIFY(waitTask(db()->getConversation(id)));
        // The message must survive too: a delete that removed the messages first and then failed
        // would leave an empty chat behind.
        QCOMPARE(waitTask(db()->getMessages(id)).size(), 1);
        // The files are removed only after the rows are, so a refused delete costs no attachment.
        QVERIFY(QFile::exists(file));
        QVERIFY2(currentSnackBar(m_context)->message().contains(QStringLiteral("the disk said no")),
                 qPrintable(currentSnackBar(m_context)->message()));
    }

    // The same moment is tested with both endings. In the second the delete fails after the widget
    // that would have shown the message is gone.
    void closingTheAskerMidwayStillDeletes_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("the delete lands") << false;
        QTest::newRow("its failure has nobody to tell") << true;
    }

    // The view that asked goes while the delete waits for the store: the delete runs to its end and
    // its outcome reaches no dead widget.
    void closingTheAskerMidwayStillDeletes()
    {
        QFETCH(bool, refused);
        const QString id = addChat(QStringLiteral("Doomed"));
        const QString file = addMessageWithFile(id);
        if (refused)
            waitTask(db()->run([](DbContext &ctx) {
                ctx.execute(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE DELETE ON conversations "
                                           "BEGIN SELECT RAISE(ABORT, 'the disk said no'); END"));
            }));
        ConversationMenu::deleteConversation(m_context, chat(id));
        auto *card = waitCard<QuestionCard>();
        QVERIFY(card);
        {
            // The store is held for this block only. The click queues the first step of the delete
            // behind the hold, the widget dies while that step waits, and leaving the block lets
            // the store go on.
            HeldStore held(*db());
            QVERIFY(held.holding());
            QTest::mouseClick(card->button(QStringLiteral("delete")), Qt::LeftButton);
            // Deleting the widget takes it out of the window, so the window will not delete it a
            // second time in cleanup().
            delete m_context;
            m_context = nullptr;
        }
        // The delete reads the messages, then their attachments, then deletes: one store job a step.
        for (int step = 0; step < 3; ++step)
            waitTask(db()->drain());
        // A refused delete changes nothing that could be waited for, so the three drains above are
        // what gives it time to reach its end.
        if (refused) {
            QVERIFY(waitTask(db()->getConversation(id)));
            QVERIFY(QFile::exists(file));
        } else {
            QTRY_VERIFY(!QFile::exists(file));
            QCOMPARE(waitTask(db()->getConversation(id)), std::nullopt);
        }
    }

    void cancelledDeleteChangesNothing()
    {
        const QString id = addChat(QStringLiteral("Stays"));
        ConversationMenu::deleteConversation(m_context, chat(id));
        auto *card = waitCard<QuestionCard>();
        QVERIFY(card);
        QTest::mouseClick(card->button(QStringLiteral("cancel")), Qt::LeftButton);
        // Settling first gives a delete that was started by mistake the time to show.
        settle();
        QVERIFY(waitTask(db()->getConversation(id)));
    }

    void exportWritesTheFileAndSaysWhere()
    {
        TempDir out;
        const QString id = addChat(QStringLiteral("Fix the Build: step 2!"));
        addMessageWithFile(id);
        QString proposed;
        QString proposedMime;
        const QString target = out.filePath(QStringLiteral("chosen.md"));
        // Stands in for the system's save dialog: it notes what was proposed and answers at once.
        // It refers to local variables, so it may be used only while this test runs.
        ConversationMenu::savePathChooser = [&](QWidget *, QString name, QString mime)
            -> QCoro::Task<std::optional<QString>> {
            proposed = name;
            proposedMime = mime;
            co_return target;
        };
        ConversationMenu::exportConversation(m_context, chat(id), false);
        QTRY_VERIFY(currentSnackBar(m_context));
        // The name is the chat's date and its title in lower case, with the punctuation dropped
        // and the words joined by hyphens: "Fix the Build: step 2!" becomes
        // "fix-the-build-step-2".
        QCOMPARE(proposed, QStringLiteral("2024-05-01-fix-the-build-step-2.md"));
        QCOMPARE(proposedMime, QStringLiteral("text/markdown"));
        const QByteArray written = out.read(QStringLiteral("chosen.md"));
        QVERIFY(written.startsWith("# Fix the Build: step 2!\n\n- Profile: Fake\n"));
        QVERIFY(written.contains("- Attachment: a.txt (text/plain, 5 B)\n"));
        QVERIFY(currentSnackBar(m_context));
        QCOMPARE(currentSnackBar(m_context)->message(), QStringLiteral("Exported to ") + target);

        // A folder that cannot be written says so instead of staying silent.
        const QString blocked = out.write(QStringLiteral("file"), "x") + QStringLiteral("/inside.json");
        // The chosen path lies below an ordinary file, so it cannot be opened for writing,
        // whatever the user's rights are.
        ConversationMenu::savePathChooser = [&](QWidget *, QString name, QString mime)
            -> QCoro::Task<std::optional<QString>> {
            proposed = name;
            proposedMime = mime;
            co_return blocked;
        };
        ConversationMenu::exportConversation(m_context, chat(id), true);
        QTRY_COMPARE(proposed, QStringLiteral("2024-05-01-fix-the-build-step-2.json"));
        // The bar of the first export may still be showing, so waiting for just any bar would
        // accept the old message.
        QTRY_VERIFY(currentSnackBar(m_context) && currentSnackBar(m_context)->message() != QStringLiteral("Exported to ") + target);
        QCOMPARE(proposedMime, QStringLiteral("application/json"));
        QVERIFY(currentSnackBar(m_context));
        QVERIFY2(currentSnackBar(m_context)->message().startsWith(QStringLiteral("Could not write ")),
                 qPrintable(currentSnackBar(m_context)->message()));
    }

    void exportOfADeletedProfileSaysUnknown()
    {
        const QString id = addChat(QStringLiteral("Orphan"));
        // Only this copy gets the unknown profile; the stored chat keeps its own. The export works
        // from the conversation it is handed, so the lookup of the profile's name finds nothing.
        Conversation c = chat(id);
        c.profileId = QStringLiteral("gone");
        TempDir out;
        const QString target = out.filePath(QStringLiteral("o.md"));
        ConversationMenu::savePathChooser = [&](QWidget *, QString, QString) -> QCoro::Task<std::optional<QString>> {
            co_return target;
        };
        ConversationMenu::exportConversation(m_context, c, false);
        QTRY_VERIFY(currentSnackBar(m_context));
        // The bar appears after the file has been written, so the file can be read at once.
        QVERIFY(out.read(QStringLiteral("o.md")).contains("- Profile: unknown\n"));
    }
};

// Written out in place of QTEST_MAIN, which would create the QApplication before any code of the
// test runs. Here isolateHome() comes first.
int main(int argc, char **argv)
{
    kv::test::isolateHome();
    QApplication app(argc, argv);
    TestConversationActions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_conversation_actions_gui.moc"
