// The store actions on conversations without any widget, over a real store and real attachment files.
#include "features/shell/shell_fixture.h"

#include "core/state/attachment_service.h"
#include "features/conversations/conversation_actions.h"
#include "temp_dir.h"
#include "test_env.h"

#include <QFile>
#include <QTest>

using namespace kv;
using namespace kv::test;

// Runs the conversation actions against a real store and checks them by reading the conversations
// back. A fixture and one profile are built before each test or data row and destroyed after it;
// the helpers then fill the store through m_profile, so they work only once init has run. Every
// asynchronous call goes through waitTask, which finishes one step before the next begins. The
// cases cover creating a chat in a folder, grouping and removing folders, editing a conversation,
// and exporting it to disk.
class TestConversationActionsService : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ShellFixture> m_fixture;
    QString m_profile;

    std::shared_ptr<AppDatabase> db() { return m_fixture->db(); }

    // The second write happens only if a folder or a bookmark is given, so a plain addChat()
    // leaves the conversation as the fixture made it.
    QString addChat(std::optional<QString> project = std::nullopt, std::optional<QString> bookmark = std::nullopt)
    {
        const QString id = m_fixture->addConversation(m_profile);
        if (project || bookmark) {
            ConversationPatch change;
            change.projectPath = project;
            change.projectBookmark = bookmark;
            waitTask(db()->updateConversation(id, change));
        }
        return id;
    }

    // A message with one stored attachment file; gives the file's path.
    QString addFile(const QString &conversationId)
    {
        const QString messageId = newId();
        const QDateTime now = QDateTime::currentDateTime();
        // The message goes in first because the attachment row below refers to its id. Its
        // sequence number is fixed at 1, so a second call for the same conversation would add
        // another message with that number.
        waitTask(db()->insertMessage(MessagePatch::insert(messageId, conversationId, 1, MessageRole::User, now, now)));
        const PendingAttachment stored =
            waitTask(attachmentServiceProvider.read()->importBytes("hello", QStringLiteral("a.txt"), false));
        waitTask(db()->insertAttachment(AttachmentPatch::insert(newId(), messageId, QStringLiteral("file"), stored.name,
                                                                     stored.mime, stored.sizeBytes, stored.storedPath, now)));
        // The row keeps storedPath, while the caller gets path, which a test can hand straight to
        // QFile::exists.
        return stored.path;
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_fixture = std::make_unique<ShellFixture>();
        m_profile = m_fixture->addProfile(QStringLiteral("A"), QStringLiteral("model-a"), 0);
    }

    void cleanup() { m_fixture.reset(); }

    void newChatInAFolderOpensIt()
    {
        const QString id = waitTask(ConversationActions::newChatIn(m_profile, QStringLiteral("/w/app"), QStringLiteral("bm")));
        const Conversation c = *m_fixture->conversation(id);
        QCOMPARE(c.profileId, m_profile);
        QCOMPARE(c.projectPath, std::optional<QString>(QStringLiteral("/w/app")));
        QCOMPARE(c.projectBookmark, std::optional<QString>(QStringLiteral("bm")));
        QCOMPARE(m_fixture->openId(), std::optional(id));
        // An unknown profile has to surface as an exception from the awaited task, not as an empty
        // id.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 waitTask(ConversationActions::newChatIn(QStringLiteral("no-such-profile"), QStringLiteral("/w"),
                                                                         std::nullopt)));
        // The failed call must leave the earlier chat open.
        QCOMPARE(m_fixture->openId(), std::optional(id));
    }

    void projectsCountChatsPerFolder()
    {
        // Two chats share /w/Zeta and only the second has a bookmark, so the expected entry counts
        // 2 and still carries that bookmark. The chat without a folder adds no entry. Listing
        // alpha before Zeta shows that case is ignored, since a plain code point order puts "Z"
        // first.
        addChat(QStringLiteral("/w/Zeta"));
        addChat(QStringLiteral("/w/alpha"), QStringLiteral("alpha-bookmark"));
        addChat(QStringLiteral("/w/Zeta"), QStringLiteral("zeta-bookmark"));
        addChat();
        QCOMPARE(waitTask(ConversationActions::projects()),
                 (QList<ProjectEntry>{{QStringLiteral("/w/alpha"), 1, QStringLiteral("alpha-bookmark")},
                                      {QStringLiteral("/w/Zeta"), 2, QStringLiteral("zeta-bookmark")}}));
    }

    void removeProject_data()
    {
        QTest::addColumn<bool>("deleteChats");
        QTest::newRow("keep chats") << false;
        QTest::newRow("delete chats") << true;
    }

    void removeProject()
    {
        QFETCH(bool, deleteChats);
        const QString a = addChat(QStringLiteral("/w/p"), QStringLiteral("bm"));
        const QString b = addChat(QStringLiteral("/w/p"));
        const QString other = addChat(QStringLiteral("/w/q"));
        const QString file = addFile(a);
        waitTask(ConversationActions::removeProject({a, b}, deleteChats));
        for (const QString &id : {a, b}) {
            // When chats are kept, the conversation survives with both folder fields cleared; when
            // they are deleted, the lookup is empty and the inner checks are skipped.
            const std::optional<Conversation> c = m_fixture->conversation(id);
            QCOMPARE(c.has_value(), !deleteChats);
            if (c) {
                QCOMPARE(c->projectPath, std::nullopt);
                QCOMPARE(c->projectBookmark, std::nullopt);
            }
        }
        // The attachment file shares the fate of its conversation: gone with it, untouched
        // otherwise.
        QCOMPARE(QFile::exists(file), !deleteChats);
        QCOMPARE(m_fixture->conversation(other)->projectPath, std::optional<QString>(QStringLiteral("/w/q")));
    }

    void renamePinAndMoveToAProfile()
    {
        const QString b = m_fixture->addProfile(QStringLiteral("B"), QStringLiteral("model-b"), 1);
        const QString id = addChat();
        waitTask(ConversationActions::rename(id, QStringLiteral("Named")));
        waitTask(ConversationActions::setPinned(id, true));
        waitTask(ConversationActions::moveToProfile(id, b));
        // Read once after all three actions, so one that overwrote an earlier change would be
        // caught here.
        const Conversation c = *m_fixture->conversation(id);
        QCOMPARE(c.title, QStringLiteral("Named"));
        QVERIFY(c.pinned);
        QCOMPARE(c.profileId, b);
    }

    void exportWritesAllOrNothing()
    {
        const QString id = addChat();
        waitTask(ConversationActions::rename(id, QStringLiteral("Fix it")));
        addFile(id);
        const QString text = waitTask(ConversationActions::exportText(*m_fixture->conversation(id), false));
        QVERIFY2(text.startsWith(QStringLiteral("# Fix it\n\n- Profile: A\n")), qPrintable(text));
        // The 5 B is the length of "hello", the bytes addFile imports.
        QVERIFY(text.contains(QStringLiteral("- Attachment: a.txt (text/plain, 5 B)\n")));
        TempDir out;
        ConversationActions::writeExport(out.filePath(QStringLiteral("a.md")), text);
        QCOMPARE(out.read(QStringLiteral("a.md")), text.toUtf8());
        // "file" is a regular file, so no path below it can be created, whatever the user's
        // permissions.
        const QString blocked = out.write(QStringLiteral("file"), "x") + QStringLiteral("/inside.md");
        try {
            ConversationActions::writeExport(blocked, text);
            QFAIL("a path below a file was written");
        } catch (const std::exception &e) {
            QVERIFY2(ConversationActions::failureText(e).startsWith(QStringLiteral("Could not write ")), e.what());
        }
    }
};

// No QApplication is created, so nothing run here may build a widget.
QTEST_GUILESS_MAIN(TestConversationActionsService)
#include "tst_conversation_actions_service.moc"
