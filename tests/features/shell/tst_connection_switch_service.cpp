// The active profile and the open conversation kept consistent, and new chats, over a real store.
#include "shell_fixture.h"

#include "features/shell/connection_switch.h"
#include "features/shell/new_chat.h"
#include "test_env.h"
#include "database_settled.h"
#include "held_store.h"

#include <QTest>

using namespace kv;
using namespace kv::test;

// Runs the connection switch and new-chat creation against a fresh fixture per test, with two
// profiles, a fake model server and a real store. The link is exercised from both ends: select()
// changes the profile and the open conversation moves along or closes, while opening a
// conversation makes its profile the active one. Listeners react after the awaited call has
// returned, so an expected change is polled with QTRY. Where nothing further may change,
// settleDatabase() lets their reads finish before the check.
class TestConnectionSwitch : public QObject {
    Q_OBJECT
private:
    // Looked up on every call, so no test keeps a reference past the provider's disposal.
    static ConnectionSwitch &connectionSwitch() { return *connectionSwitchProvider.read(); }

    // A with "model-a" (first, so active by default) and B with "model-b".
    struct Profiles {
        QString a;
        QString b;
    };
    // The discarded read brings the switch up before the test acts; tests that only open a chat
    // never touch it again and depend on it listening.
    static Profiles twoProfiles(ShellFixture &f)
    {
        Profiles p{f.addProfile(QStringLiteral("A"), QStringLiteral("model-a"), 0),
                   f.addProfile(QStringLiteral("B"), QStringLiteral("model-b"), 1)};
        (void)connectionSwitch();
        return p;
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void choosingAProfileMovesAnIdleChatAlong()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a, ConversationKind::Chat, QStringLiteral("model-a"));
        QCOMPARE(f.activeProfile(), std::optional(p.a));
        f.open(chat);

        // Profile and model must change together: a chat moved to B that kept "model-a" would ask
        // B's connection for A's model.
        waitTask(connectionSwitch().select(p.b));
        const Conversation moved = *f.conversation(chat);
        QCOMPARE(moved.profileId, p.b);
        QCOMPARE(moved.model, std::optional(QStringLiteral("model-b")));
        QCOMPARE(f.activeProfile(), std::optional(p.b));
        QCOMPARE(f.storedSetting(QStringLiteral("activeProfileId")), std::optional(p.b));
        // The chat now belongs to B, so it stays open once the switch's listeners have read the store.
        settleDatabase(*f.db());
        QCOMPARE(f.openId(), std::optional(chat));
    }

    void aReplyingChatStaysAndCloses()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a, ConversationKind::Chat, QStringLiteral("model-a"));
        f.open(chat);
        // hold() leaves the stream open after "Hel", so the chat is still replying for the whole
        // of the profile change.
        f.server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("Hel"))).hold());
        // Kept rather than awaited: the send cannot finish while its reply is held.
        auto sending = f.controller().send(chat, QStringLiteral("Hello"));
        // Without this wait the switch could still find the chat idle and move it to B.
        QTRY_VERIFY(f.controller().state().isStreaming(chat));

        waitTask(connectionSwitch().select(p.b));
        QCOMPARE(f.conversation(chat)->profileId, p.a);
        QCOMPARE(f.conversation(chat)->model, std::optional(QStringLiteral("model-a")));
        QCOMPARE(f.activeProfile(), std::optional(p.b));
        QTRY_COMPARE(f.openId(), std::optional<QString>());

        // Ends the held reply, and only then can the send be awaited. The last check shows that
        // finishing the reply does not move the chat late.
        f.controller().stop(chat);
        waitTask(std::move(sending));
        QCOMPARE(f.conversation(chat)->profileId, p.a);
    }

    void anAgentConversationStaysAndCloses()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        // Nothing is being sent here, so the conversation's kind alone keeps it on A.
        const QString agent = f.addConversation(p.a, ConversationKind::Agent, QStringLiteral("model-a"));
        f.open(agent);

        waitTask(connectionSwitch().select(p.b));
        QCOMPARE(f.conversation(agent)->profileId, p.a);
        QCOMPARE(f.conversation(agent)->model, std::optional(QStringLiteral("model-a")));
        QCOMPARE(f.activeProfile(), std::optional(p.b));
        QTRY_COMPARE(f.openId(), std::optional<QString>());
    }

    void openingAChatOfAnotherProfileMakesItActive()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.b, ConversationKind::Chat, QStringLiteral("model-b"));
        QCOMPARE(f.activeProfile(), std::optional(p.a));

        f.open(chat);
        QTRY_COMPARE(f.activeProfile(), std::optional(p.b));
        QTRY_COMPARE(f.storedSetting(QStringLiteral("activeProfileId")), std::optional(p.b));
        settleDatabase(*f.db()); // the listeners have read the store and kept the chat
        QCOMPARE(f.openId(), std::optional(chat));
        QCOMPARE(f.conversation(chat)->profileId, p.b);
    }

    void choosingTheActiveProfileStoresItAgain()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a, ConversationKind::Chat, QStringLiteral("model-a"));
        const Conversation before = *f.conversation(chat);
        f.open(chat);
        // A is active only by default so far, with nothing stored; choosing it must still write
        // the setting.
        QCOMPARE(f.storedSetting(QStringLiteral("activeProfileId")), std::optional<QString>());

        waitTask(connectionSwitch().select(p.a));
        QCOMPARE(f.storedSetting(QStringLiteral("activeProfileId")), std::optional(p.a));
        // The whole record is compared, so choosing the profile a chat already has must leave it
        // as it was.
        QCOMPARE(*f.conversation(chat), before);
        settleDatabase(*f.db()); // the listeners have read the store and kept the chat
        QCOMPARE(f.openId(), std::optional(chat));
        QCOMPARE(f.activeProfile(), std::optional(p.a));
    }

    void withNothingOpenOnlyTheProfileChanges()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a, ConversationKind::Chat, QStringLiteral("model-a"));
        // The chat belongs to the profile being left but is not open, and only the open one moves
        // along.
        waitTask(connectionSwitch().select(p.b));
        QCOMPARE(f.activeProfile(), std::optional(p.b));
        QCOMPARE(f.conversation(chat)->profileId, p.a);
        QCOMPARE(f.openId(), std::optional<QString>());
    }

    void aDeletedOpenChatClosesOnTheNextProfileChange()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a);
        f.open(chat);
        // The row goes while the open id still names it, so the switch has to cope with an id that
        // finds no conversation.
        waitTask(f.db()->deleteConversation(chat));
        waitTask(connectionSwitch().select(p.b));
        QTRY_COMPARE(f.openId(), std::optional<QString>());
        QCOMPARE(f.activeProfile(), std::optional(p.b));
    }

    void aListenerOvertakenByANewerChoiceDoesNothing()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString ofB = f.addConversation(p.b);
        const QString ofA = f.addConversation(p.a);
        QCOMPARE(f.activeProfile(), std::optional(p.a));
        // The read for the first id is still on its way when the second is opened.
        f.open(ofB);
        // If the late read for B's chat still acted, B would become active although A's chat is
        // now open.
        f.open(ofA);
        settleDatabase(*f.db()); // both reads have come back
        QCOMPARE(f.activeProfile(), std::optional(p.a));
        QCOMPARE(f.openId(), std::optional(ofA));
    }

    // The switch is dropped while its reads wait for the store: once they come back it acts no
    // more, and nothing fails.
    void aSwitchGoneWhileReadingDoesNothing()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString ofA = f.addConversation(p.a);
        const QString ofB = f.addConversation(p.b);
        f.open(ofA);
        settleDatabase(*f.db());
        // Optional, so the task can start inside the held block and be awaited after it.
        std::optional<QCoro::Task<>> select;
        {
            HeldStore held(*f.db());
            // If the store were not held, the reads could finish before the disposal and the test
            // would prove nothing.
            QVERIFY(held.holding());
            select.emplace(connectionSwitch().select(p.b)); // would move the chat of A along
            f.open(ofB);                                    // would make B active
            connectionSwitchProvider.dispose();
        }
        // The store is released at the end of the block above. The pending select then ends by
        // throwing ProviderCancelled, not by hanging or completing.
        QVERIFY_THROWS_EXCEPTION(ProviderCancelled, waitTask(std::move(*select)));
        settleDatabase(*f.db());
        QCOMPARE(f.activeProfile(), std::optional(p.a));
        // B's chat stays open while A is active, a pairing a living switch would have corrected by
        // activating B.
        QCOMPARE(f.openId(), std::optional(ofB));
        QCOMPARE(f.conversation(ofA)->profileId, p.a);
    }

    void newChatsOpenAtOnce()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        waitTask(startNewChat(p.b));
        // Read without polling: the new chat is already open when the task ends.
        const std::optional<QString> first = f.openId();
        QVERIFY(first);
        waitTask(startNewChat(p.b));
        const std::optional<QString> second = f.openId();
        // The first chat is still empty, yet the second call makes another one instead of reusing
        // it.
        QVERIFY(second && second != first);

        const Conversation made = *f.conversation(*second);
        QCOMPARE(made.profileId, p.b);
        QCOMPARE(made.kind, ConversationKind::Chat);
        QCOMPARE(made.title, QStringLiteral("New chat"));
        QCOMPARE(made.model, std::optional(QStringLiteral("model-b")));
        QVERIFY(f.conversation(*first));
        // Opening a chat of B makes B the active profile.
        QTRY_COMPARE(f.activeProfile(), std::optional(p.b));
    }

    void aFailedNewChatLeavesTheOpenChat()
    {
        ShellFixture f;
        const Profiles p = twoProfiles(f);
        const QString chat = f.addConversation(p.a);
        f.open(chat);
        // The unknown profile makes creation fail, and the open id must not have changed by then.
        QVERIFY_THROWS_EXCEPTION(std::exception, waitTask(startNewChat(QStringLiteral("no-such-profile"))));
        QCOMPARE(f.openId(), std::optional(chat));
    }
};

// No widgets are involved, so the test runs on a core application without a display.
QTEST_GUILESS_MAIN(TestConnectionSwitch)
#include "tst_connection_switch_service.moc"
