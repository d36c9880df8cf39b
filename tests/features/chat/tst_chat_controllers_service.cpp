// The chat screen's store work without a screen: its settings writes and what it watches of
// agent runs, over a real store in a private data folder.
#include "core/providers/await_provider.h"
#include "data_folder.h"
#include "database_settled.h"
#include "features/chat/agent_run_watch.h"
#include "features/chat/settings/conversation_writes.h"
#include "new_id.h"
#include "refused_writes.h"
#include "test_env.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

struct Store : DataFolder {
    // The one profile of this store. The constructor writes it first because addConversation()
    // names it in each conversation it inserts.
    QString profile = newId();

    Store()
    {
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(db()->upsertProfile(
            ProfilePatch::insert(profile, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9/v1"), now, now)));
    }

    QString addConversation()
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(db()->insertConversation(ConversationPatch::insert(id, profile, now, now)));
        return id;
    }

    // An agent run owning a new conversation, started from parent.
    struct Run {
        QString id;
        QString conversation;
    };
    // The conversation is stored before the run row that names it. The link to the parent is kept
    // on the run, not on the new conversation.
    Run addRun(const QString &parent, AgentStatus status)
    {
        Run run{newId(), addConversation()};
        AgentRunPatch row = AgentRunPatch::insert(run.id, run.conversation, QStringLiteral("look"),
                                                            QDateTime::currentDateTime());
        row.parentConversationId = parent;
        row.status = status;
        waitTask(db()->insertAgentRun(row));
        return run;
    }

    // The patch carries the status and nothing else, so the run keeps its conversation and parent.
    void setStatus(const QString &runId, AgentStatus status)
    {
        AgentRunPatch change;
        change.status = status;
        (void)waitTask(db()->updateAgentRun(runId, change));
    }
};

} // namespace

class TestChatControllers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void settingsWritesLandOrThrowTheStoreError()
    {
        Store s;
        const QString chat = s.addConversation();
        ConversationPatch change;
        change.toolsEnabled = false;
        // The path is itself optional, so the value is wrapped once more to say that it is set
        // rather than cleared.
        change.projectPath = std::optional<QString>(QStringLiteral("/srv/project"));
        waitTask(ConversationWrites::update(chat, change));
        const Conversation written = *waitTask(s.db()->getConversation(chat));
        QVERIFY(!written.toolsEnabled);
        QCOMPARE(written.projectPath, std::optional(QStringLiteral("/srv/project")));

        waitTask(ConversationWrites::setSetting(QStringLiteral("tools.approval"), QStringLiteral("auto")));
        QCOMPARE(waitTask(s.db()->getSetting(QStringLiteral("tools.approval"))), std::optional(QStringLiteral("auto")));

        // Refusal starts after the good values are stored. The failed writes then try the opposite
        // values, true and "manual", so reading back false and "auto" shows that nothing of them
        // landed.
        refuseWrites(*s.db(), QStringLiteral("conversations"));
        refuseWrites(*s.db(), QStringLiteral("settings"));
        change.toolsEnabled = true;
        // The store's error has to travel through the write's task and come out of waitTask(); a
        // write that failed quietly would not throw here.
        QVERIFY_THROWS_EXCEPTION(std::exception, waitTask(ConversationWrites::update(chat, change)));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 waitTask(ConversationWrites::setSetting(QStringLiteral("tools.approval"), QStringLiteral("manual"))));
        QVERIFY(!waitTask(s.db()->getConversation(chat))->toolsEnabled);
        QCOMPARE(waitTask(s.db()->getSetting(QStringLiteral("tools.approval"))), std::optional(QStringLiteral("auto")));
    }

    void anAgentConversationKnowsItsParent()
    {
        Store s;
        const QString parent = s.addConversation();
        const Store::Run run = s.addRun(parent, AgentStatus::Done);
        const QString plain = s.addConversation();
        QCOMPARE(waitTask(awaitProvider(parentConversationProvider(run.conversation))), std::optional(parent));
        // An ordinary conversation gives an empty result rather than an error, so a caller can ask
        // this of any conversation.
        QCOMPARE(waitTask(awaitProvider(parentConversationProvider(plain))), std::nullopt);
    }

    void theRunWatchFollowsItsOwnRunOnly()
    {
        Store s;
        const QString parent = s.addConversation();
        const Store::Run mine = s.addRun(parent, AgentStatus::Queued);
        const Store::Run other = s.addRun(parent, AgentStatus::Queued);
        // The watch is given the conversation's id, not the run's, and finds the run that owns it.
        AgentRunWatch watch(mine.conversation);
        QSignalSpy updated(&watch, &AgentRunWatch::updated);
        // Waits for the first delivery. Before it, running() being false would say nothing about
        // the queued run.
        QVERIFY(updated.wait());
        QVERIFY(!watch.running());

        // The write is awaited with the event loop running: its delivery may come before the check.
        const qsizetype seen = updated.size();
        s.setStatus(other.id, AgentStatus::Running);
        // The other run's change does reach this watch as an update, so the check below shows that
        // the watch picks out its own run and has not merely heard nothing yet.
        QTRY_VERIFY(updated.size() > seen);
        QVERIFY(!watch.running());

        s.setStatus(mine.id, AgentStatus::Running);
        // Status changes arrive through the event loop after the write, so both changes are polled
        // for instead of compared at once.
        QTRY_VERIFY(watch.running());
        s.setStatus(mine.id, AgentStatus::Done);
        QTRY_VERIFY(!watch.running());

        // A conversation no run owns never runs.
        AgentRunWatch none(s.addConversation());
        QSignalSpy noneUpdated(&none, &AgentRunWatch::updated);
        // An update comes even when no run matches, so the check below is made on a loaded watch.
        QVERIFY(noneUpdated.wait());
        QVERIFY(!none.running());
    }
};

// Runs with a core application only: the watch and the store need an event loop but no window
// system.
QTEST_GUILESS_MAIN(TestChatControllers)
#include "tst_chat_controllers_service.moc"
