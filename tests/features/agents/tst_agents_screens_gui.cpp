// The agents panel, its cards and server block, the new-agent dialog and the transcript rail, in
// the real workspace over a real store and the fake model servers.
#include "../../agents/agent_fixture.h"
#include "data_folder.h"

#include "agents/agent_panels.h"
#include "core/state/conversation_providers.h"
#include "features/agents/agents_panel.h"
#include "features/agents/new_agent_dialog.h"
#include "features/agents/transcript_panel.h"
#include "features/chat/chat_screen.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_chips.h"
#include "engine/chat_controller.h"
#include "features/chat/header/chat_header.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/tool_call_tile.h"
#include "features/notes/notes_panel.h"
#include "features/notes/notes_panel_state.h"
#include "features/shell/workspace.h"
#include "features/shell/workspace_row.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/theme.h"
#include "drain_events.h"
#include "database_settled.h"
#include "core/state/model_providers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Builds a run in memory, without a database. Times, tokens and error stay unset, so a status line
// made from it shows none of them unless the row fills them in. The id "r" is the one the live
// states in cards_data() carry.
AgentRun storedRun(AgentStatus status, qint64 steps, qint64 limit)
{
    AgentRun r;
    r.id = QStringLiteral("r");
    r.conversationId = QStringLiteral("c");
    r.task = QStringLiteral("t");
    r.status = status;
    r.stepsUsed = steps;
    r.stepLimit = limit;
    return r;
}

// Flattens a card into one string, so that a row can state the whole expected look and a mismatch
// prints all of it. The order is dot, step/limit, progress, stop control, line colour, then the
// status text; "-" marks a missing progress or stop control. The status line is appended after the
// last arg(), so a percent sign in it is not taken for a placeholder.
QString describe(const RunCardView &v)
{
    return QStringLiteral("%1 %2/%3 %4 %5 %6")
        .arg(v.dotRole)
        .arg(v.step)
        .arg(v.stepLimit)
        .arg(v.progress ? QString::number(*v.progress) : QStringLiteral("-"))
        .arg(v.active ? QStringLiteral("stop") : QStringLiteral("-"))
        .arg(v.failedLine ? QStringLiteral("red") : QStringLiteral("muted"))
        + QStringLiteral(" | ") + v.statusLine;
}

} // namespace

// The static helpers prepare stored data or find widgets; the slots are the tests. A test that
// needs data creates its DataFolder or AgentFixture before the widgets, so the widgets are
// destroyed first. Theme and providers are reached globally, so a test that changes the theme has
// to put it back.
class TestAgentsScreens : public QObject {
    Q_OBJECT

    static QString spawnedChat(AgentFixture &f, QString *agentConversation)
    {
        // A chat whose reply called spawn_agent, with the run that call started.
        const QDateTime now = QDateTime::currentDateTime();
        // Writes the stored rows directly, without running an agent, and waits for each insert
        // before the next, so a row's conversation exists before the row does. Returns the chat's
        // id and hands the agent's own conversation back through the pointer, which must not be
        // null.
        const QString chat = newId();
        ConversationPatch c = ConversationPatch::insert(chat, f.profileA, now, now);
        c.title = QStringLiteral("Research chat");
        waitTask(f.db()->insertConversation(c));
        MessagePatch user = MessagePatch::insert(newId(), chat, 0, MessageRole::User, now, now);
        user.content = QStringLiteral("compare the two");
        waitTask(f.db()->insertMessage(user));
        const QString reply = newId();
        MessagePatch assistant = MessagePatch::insert(reply, chat, 1, MessageRole::Assistant, now, now);
        // The id "call_s" ties three records together: this call in the assistant message, the
        // tool message that answers it, and the run below. Change it in one place and the tile no
        // longer leads to the transcript.
        ToolCall call{QStringLiteral("call_s"), QStringLiteral("spawn_agent"), QStringLiteral("{\"task\":\"Look up A\"}")};
        assistant.toolCallsJson = std::optional<QString>(QString::fromStdString(Json::array({call.toJson()}).dump()));
        waitTask(f.db()->insertMessage(assistant));
        MessagePatch tool = MessagePatch::insert(newId(), chat, 2, MessageRole::Tool, now, now);
        tool.toolCallId = std::optional<QString>(QStringLiteral("call_s"));
        tool.name = std::optional<QString>(QStringLiteral("spawn_agent"));
        tool.content = QStringLiteral("Agent report:\nA is fine.");
        waitTask(f.db()->insertMessage(tool));
        *agentConversation = newId();
        ConversationPatch a = ConversationPatch::insert(*agentConversation, f.profileA, now, now);
        a.kind = ConversationKind::Agent;
        a.title = QStringLiteral("Look up A");
        waitTask(f.db()->insertConversation(a));
        // The run belongs to the agent's conversation and points back to the chat through
        // parentConversationId. It is stored as Done, so it appears in the panel as a finished
        // card without any request to the model server.
        AgentRunPatch run = AgentRunPatch::insert(newId(), *agentConversation, QStringLiteral("Look up A"), now);
        run.toolCallId = std::optional<QString>(QStringLiteral("call_s"));
        run.parentConversationId = std::optional<QString>(chat);
        run.status = AgentStatus::Done;
        waitTask(f.db()->insertAgentRun(run));
        return chat;
    }

    static AgentsPanel *panelOf(QWidget *root) { return root->findChild<AgentsPanel *>(); }
    // Opens a run's transcript the way a user does: a click on its card.
    static void clickCardOf(AgentsPanel *panel, const QString &runId)
    {
        // Waiting here also protects the loop below, which has no end check and relies on the run
        // being in the list. On a timeout the macro returns from this helper alone: the caller
        // carries on, with the failure already recorded.
        QTRY_VERIFY(std::any_of(panel->model()->runs().cbegin(), panel->model()->runs().cend(),
                                [&](const AgentRun &r) { return r.id == runId; }));
        int row = 0;
        while (panel->model()->runs().at(row).id != runId)
            ++row;
        // visualRect() is in viewport coordinates, so the click must go to the viewport and not to
        // the list itself.
        const QRect card = panel->list()->visualRect(panel->model()->index(row));
        QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {}, card.topLeft() + QPoint(60, 20));
    }
    // Where a widget is on the screen, and whether a click at its centre reaches it.
    static QRect onScreen(const QWidget *w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
    // childAt() gives the topmost visible child at that point. The widget counts as reached if it
    // is hit itself or through one of its own children; a panel lying over it, or a centre outside
    // the window, makes this false.
    static bool reachable(QWidget *w)
    {
        QWidget *top = w->window();
        QWidget *hit = top->childAt(top->mapFromGlobal(w->mapToGlobal(w->rect().center())));
        return hit && (hit == w || w->isAncestorOf(hit));
    }
    // Null means that no rail is shown, whether the slot is missing or merely hidden, so tests can
    // wait for both opening and closing with it. Ask again after each change instead of keeping
    // the pointer, since another run may bring another rail.
    static TranscriptRail *railOf(QWidget *root)
    {
        auto *slot = root->findChild<TranscriptRailSlot *>();
        return slot && slot->isVisible() ? slot->rail() : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before the other slots. The home folder is isolated first, before anything
        // could read or write settings there.
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
        // A short poll interval lets a test see several polls of a model server within the five
        // seconds QTRY macros wait by default.
        ModelManagerFamily::interval = std::chrono::milliseconds(300);
    }

    void cards_data()
    {
        QTest::addColumn<AgentRun>("run");
        QTest::addColumn<std::optional<AgentLiveState>>("live");
        QTest::addColumn<QString>("expected");
        // Builds the live half of a card with a fixed limit of 15 steps. Only the overflow row
        // names a server; left out, it is nullopt and the status line has no "On ..." part.
        const auto live = [](AgentStatus status, int step, const QString &activity, std::optional<QString> server = {}) {
            return std::optional<AgentLiveState>(AgentLiveState{QStringLiteral("r"), status, step, 15, activity, 0, 0, server});
        };
        // Queued runs are active, so they have a stop control and a progress of 0, which differs
        // from the "-" of ended runs.
        QTest::newRow("queued") << storedRun(AgentStatus::Queued, 0, 15) << live(AgentStatus::Queued, 0, QStringLiteral("Queued"))
                                << "warn 0/15 0 stop muted | Queued";
        QTest::newRow("on an overflow profile")
            << storedRun(AgentStatus::Running, 0, 15)
            << live(AgentStatus::Running, 3, QStringLiteral("Thinking"), QStringLiteral("Router B"))
            << "ok 3/15 0.2 stop muted | On Router B · Thinking";
        AgentRun done = storedRun(AgentStatus::Done, 4, 15);
        // 1200 + 300 = 1500 tokens are shown as "1.5k", and 65 seconds as "1m 5s". Both times are
        // fixed, so the text does not depend on when the test runs.
        done.promptTokens = 1200;
        done.completionTokens = 300;
        done.startedAt = QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0));
        done.finishedAt = done.startedAt->addSecs(65);
        QTest::newRow("done after 65 s") << done << std::optional<AgentLiveState>() << "ok 4/15 - - muted | Done · 1.5k tokens · 1m 5s";
        AgentRun closed = storedRun(AgentStatus::Failed, 2, 15);
        // A failed run shows its error in place of the status word; the row "failed without error"
        // below falls back to "Failed".
        closed.error = QStringLiteral("App closed while the agent was running");
        QTest::newRow("failed at start-up") << closed << std::optional<AgentLiveState>()
                                            << "danger 2/15 - - red | App closed while the agent was running";
        QTest::newRow("cancelled") << storedRun(AgentStatus::Cancelled, 1, 15) << std::optional<AgentLiveState>()
                                   << "muted 1/15 - - muted | Cancelled";
        // The step limit of 0 must not lead to a division: an ended run has no progress, hence
        // "-".
        QTest::newRow("failed without error") << storedRun(AgentStatus::Failed, 0, 0) << std::optional<AgentLiveState>()
                                              << "danger 0/0 - - red | Failed";
    }
    void cards()
    {
        QFETCH(AgentRun, run);
        QFETCH(std::optional<AgentLiveState>, live);
        QFETCH(QString, expected);
        // The current time is passed in, yet no row depends on it: the one run with a start time
        // has a finish time too.
        QCOMPARE(describe(RunCardView::of(run, live, QDateTime::currentDateTime())), expected);
    }

    void emptyPanelAndNoProfile()
    {
        // The data folder must exist before the panel, which reads its providers as soon as it is
        // built and shown.
        DataFolder data;
        AgentsPanel panel;
        panel.resize(312, 600);
        panel.show();
        QTRY_COMPARE(panel.info()->text(), QStringLiteral("Agents run in parallel with web search, fetch and your project "
                                                          "files. Ask the chat to research something, or press +."));
        QCOMPARE(panel.model()->rowCount(), 0);
        QTRY_COMPARE(panel.badge()->text(), QStringLiteral("0 / 2"));
        QCOMPARE(panel.badge()->palette().color(QPalette::WindowText), KvTheme::kv().textMuted);
        QVERIFY(panel.cancelAllButton()->isHidden());
        // With no profile there is no server to start an agent on, so the add button is disabled
        // and the server block hidden, while the panel itself still opens.
        QVERIFY(!panel.addButton()->isEnabled());
        QVERIFY(panel.serverBlock()->isHidden());
        QCOMPARE(panel.closeButton()->toolTip(), QStringLiteral("Close  Ctrl+Shift+A"));
        // Lets pending database work finish while the data folder still exists.
        waitTask(databaseProvider.read()->drain());
    }

    void serverBlockWithoutMemory()
    {
        AgentFixture f;
        // The server reports one loaded model but no total memory. The size 4,700,000,000 is shown
        // in decimal units as "4.7 GB", the context 32768 rounds to "33k", and the part of the id
        // before the slash is dropped. The LL suffix is there because the size does not fit in 32
        // bits.
        f.b.setRouterModels(Json::array({{{"id", "org/big-model"}, {"status", {{"value", "loaded"}}},
                                          {"meta", {{"n_ctx", 32768}, {"size", 4700000000LL}}}}}));
        waitTask(f.db()->setSetting(QStringLiteral("activeProfileId"), f.profileB));
        AgentsPanel panel;
        panel.resize(312, 600);
        panel.show();
        ServerBlock *block = panel.serverBlock();
        QTRY_VERIFY(block->isVisible());
        QVERIFY(block->watching());
        QTRY_COMPARE(block->memoryText(), QStringLiteral("4.7 GB"));
        // Without a total there is nothing to measure the size against, so the bar has no fill
        // value at all, which is not the same as an empty bar.
        QCOMPARE(block->memoryFill(), std::nullopt);
        QCOMPARE(block->modelText(), QStringLiteral("big-model"));
        QCOMPARE(block->contextText(), QStringLiteral("33k"));
        QVERIFY(panel.addButton()->isEnabled());
        // Another screen watching the profile shares the block's poll: one model list per tick.
        ModelManagerWatch other = modelManagerProvider(f.profileB);
        // The same poller object proves the sharing directly; the request count below proves it
        // from the server's side.
        QCOMPARE(other.poller(), block->poller());
        QSignalSpy polls(block->poller(), &ModelManagerPoller::polled);
        const int before = static_cast<int>(f.b.http().requests(QStringLiteral("GET"), QStringLiteral("/models")).size());
        QTRY_VERIFY(polls.size() >= 2);
        // Allows one request per finished poll plus one that is sent but not yet answered. With 3
        // requests before and 2 polls the limit is 6; two separate pollers would send about 4 more
        // and reach 7.
        QVERIFY(f.b.http().requests(QStringLiteral("GET"), QStringLiteral("/models")).size() <= before + polls.size() + 1);
        // The second watch has to go first, so that the check after hiding concerns the block's
        // own watch alone.
        other.reset();
        // Hidden, it stops watching the server.
        panel.hide();
        QVERIFY(!block->watching());
    }

    void transcriptFromTileAndCards()
    {
        AgentFixture f;
        QString agentConversation;
        const QString chat = spawnedChat(f, &agentConversation);
        Workspace workspace;
        workspace.resize(1700, 800);
        workspace.show();
        // The tests drive the workspace through the shared providers: setting the active
        // conversation opens the chat, and the next line opens the agents panel.
        activeConversationIdProvider.notifier().setState(chat);
        agentsPanelOpenProvider.notifier().set(true);

        // The chat's spawn_agent tile: its "Open transcript" opens the rail.
        ToolCallTile *tile = nullptr;
        // The lambda searches afresh on every try and the assignment keeps the first hit, so tile
        // is set once the wait succeeds. Invisible tiles are skipped because a click on them would
        // mean nothing.
        QTRY_VERIFY((tile = [&]() -> ToolCallTile * {
            for (ToolCallTile *t : workspace.findChildren<ToolCallTile *>())
                if (t->isVisible() && t->data().call.name == QLatin1String("spawn_agent"))
                    return t;
            return nullptr;
        }()));
        // The link is painted on the tile, not a widget of its own. Its rectangle stays null until
        // the tile has found the run that belongs to its call.
        QTRY_VERIFY(!tile->transcriptRect().isNull());
        QTest::mouseClick(tile, Qt::LeftButton, {}, tile->transcriptRect().center());
        QTRY_VERIFY(railOf(&workspace));
        QCOMPARE(railOf(&workspace)->conversationId(), agentConversation);
        QTRY_COMPARE(railOf(&workspace)->title(), QStringLiteral("Agent · Look up A"));
        QVERIFY(railOf(&workspace)->screen()->isReadOnly());

        // Cards: a click on the shown run closes the rail, a second opens it again.
        AgentsPanel *panel = panelOf(&workspace);
        QTRY_COMPARE(panel->model()->rowCount(), 1);
        panel->clickCard(0, QPoint(60, 20));
        QTRY_VERIFY(!railOf(&workspace));
        QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {}, panel->list()->visualRect(panel->model()->index(0)).center());
        QTRY_VERIFY(railOf(&workspace));
        // Its close button closes it.
        QTest::mouseClick(railOf(&workspace)->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!railOf(&workspace));
        // Closing clears the shared state as well as hiding the rail; otherwise another workspace
        // would open the transcript again.
        QVERIFY(!transcriptStateProvider.read());

        // A second run replaces the transcript; a deleted conversation shows the plain title.
        f.a.setChatReply(AgentFixture::heldReply(QStringLiteral("live")));
        f.a.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_x"), QStringLiteral("notes_read"), QStringLiteral("{}")),
             FakeModelServer::deltaChunk(Json::object(), "tool_calls")}));
        f.spawn(QStringLiteral("Watch B"), std::nullopt);
        QTRY_COMPARE(panel->model()->rowCount(), 2);
        const AgentRun running = f.run(QStringLiteral("Watch B"));
        int row = 0;
        while (panel->model()->runs().at(row).id != running.id)
            ++row;
        panel->clickCard(row);
        QTRY_VERIFY(railOf(&workspace) && railOf(&workspace)->conversationId() == running.conversationId);
        // The runner's rows appear as it writes them: the task, the reply with its call, the result.
        ChatTranscriptSource *source = railOf(&workspace)->screen()->transcriptSource();
        // A lower bound, because the second step may already have added a row of its own to the
        // three named above.
        QTRY_VERIFY(source->keys().size() >= 3);
        QTRY_COMPARE(f.a.chatRequests().size(), 2); // the second step streams and is held
        const QImage dark = screenshot(&workspace, QStringLiteral("agents_workspace_dark.png"));
        QVERIFY(!dark.isNull());
        // The rail shows the run's rows on the dark page.
        const QRect railArea(railOf(&workspace)->mapTo(&workspace, QPoint(0, 0)), railOf(&workspace)->size());
        // At least a quarter of the rail must have exactly the theme's background colour: in a
        // rail of 400 × 800 that is more than 80,000 of 320,000 pixels. The rest is left to text,
        // tiles and borders.
        QVERIFY(countPixels(dark, KvColors::dark().bg, railArea) > railArea.width() * railArea.height() / 4);
        // The theme applies to the whole application, so it is switched before the second
        // workspace is built. That workspace reads the same providers and shows the open panel and
        // rail without a click.
        applyKvTheme(kvThemeData(Brightness::Light));
        Workspace light;
        light.resize(1700, 800);
        light.show();
        QTRY_VERIFY(railOf(&light));
        QTRY_VERIFY(panelOf(&light)->model()->rowCount() == 2);
        QTRY_VERIFY(railOf(&light)->screen()->transcriptSource()->keys().size() >= 3);
        const QImage lightShot = screenshot(&light, QStringLiteral("agents_workspace_light.png"));
        QVERIFY(!lightShot.isNull());
        const QRect lightRail(railOf(&light)->mapTo(&light, QPoint(0, 0)), railOf(&light)->size());
        QVERIFY(countPixels(lightShot, KvColors::light().bg, lightRail) > lightRail.width() * lightRail.height() / 4);
        // A single pixel in the dark background colour would mean that some part of the rail did
        // not follow the theme.
        QCOMPARE(countPixels(lightShot, KvColors::dark().bg, lightRail), 0);
        // Puts back the theme set in initTestCase(), which later tests expect.
        applyKvTheme(kvThemeData(Brightness::Dark));

        waitTask(f.db()->deleteConversation(agentConversation));
        // The deleted conversation is shown on purpose: its title can no longer be looked up, so
        // the rail must fall back to the plain one.
        transcriptStateProvider.notifier().show(agentConversation);
        QTRY_COMPARE(railOf(&workspace)->title(), QStringLiteral("Agent transcript"));
        // Lets the held stream end before the fixture is torn down.
        f.a.http().releaseAll();
    }

    // Everything the rail offers, clicked in the real workspace, leaves the run, its transcript
    // and the model server alone, for a finished agent and for one whose reply still streams.
    void theRailChangesNothing()
    {
        AgentFixture f;
        f.setSetting(QStringLiteral("agents.maxConcurrent"), QStringLiteral("1"));
        // The finished agent takes two requests, a tool call and then its report. The held stream
        // of the second agent is therefore the third, which is the count awaited below.
        f.a.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_n"), QStringLiteral("notes_read"), QStringLiteral("{}")),
             FakeModelServer::deltaChunk(Json::object(), "tool_calls")}));
        f.a.replyChat(AgentFixture::textReply(QStringLiteral("Report A")));
        auto finished = f.spawn(QStringLiteral("Finished A"), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(finished->done, 10000);
        QCOMPARE(finished->outcome->status, AgentStatus::Done);
        f.a.setChatReply(AgentFixture::heldReply(QStringLiteral("live")));
        auto running = f.spawn(QStringLiteral("Running B"), std::nullopt);
        QTRY_COMPARE(f.a.chatRequests().size(), 3);
        // The task and the reply in progress must be stored before the snapshots in the loop are
        // taken; a row written later would look like a change made by the rail.
        QTRY_VERIFY(f.messages(f.run(QStringLiteral("Running B")).conversationId).size() >= 2);

        Workspace workspace;
        workspace.resize(1100, 740);
        workspace.show();
        QVERIFY(QTest::qWaitForWindowExposed(&workspace));
        agentsPanelOpenProvider.notifier().set(true);
        AgentsPanel *panel = panelOf(&workspace);
        for (const QString &task : {QStringLiteral("Finished A"), QStringLiteral("Running B")}) {
            // Run, messages and request count are noted before the transcript opens, so that
            // opening it is covered by the comparison at the end of the loop as well.
            const AgentRun run = f.run(task);
            const QList<Message> rows = f.messages(run.conversationId);
            const qsizetype requests = f.a.chatRequests().size();
            clickCardOf(panel, run.id);
            QTRY_VERIFY(railOf(&workspace) && railOf(&workspace)->conversationId() == run.conversationId);
            TranscriptRail *rail = railOf(&workspace);
            // Waits until the rail shows as many rows as are stored; before that, a search for
            // forbidden buttons could pass just because the messages are not there yet.
            QTRY_COMPARE(rail->screen()->transcriptSource()->rows().size(), rows.size());
            QTRY_VERIFY(!rail->findChildren<MessageTile *>().isEmpty());
            QVERIFY(!rail->screen()->acceptDrops());

            // No Edit, Retry or Continue on any message; Copy stays.
            int copies = 0;
            for (MessageTile *tile : rail->findChildren<MessageTile *>()) {
                // The three actions are checked differently because they exist differently: "edit"
                // must not be created, "retry" may exist but has to be hidden, and "continue" is a
                // painted part whose rectangle must be null.
                QVERIFY2(!tile->findChild<QWidget *>(QStringLiteral("edit")), qPrintable(task));
                auto *retry = tile->findChild<QWidget *>(QStringLiteral("retry"));
                QVERIFY2(!retry || !retry->isVisible(), qPrintable(task));
                QVERIFY2(tile->partRect(QStringLiteral("continue")).isNull(), qPrintable(task));
                if (auto *copy = tile->findChild<QWidget *>(QStringLiteral("copy")); copy && copy->isVisible())
                    ++copies;
            }
            // Finding a Copy button shows that the messages were really laid out, so the absence
            // of the others means something.
            QVERIFY(copies > 0);
            for (ToolCallTile *tile : rail->findChildren<ToolCallTile *>())
                QVERIFY(tile->cancelRect().isNull());

            // Click every button, every tile header and the painted parts of the messages.
            const auto unchanged = [&] {
                // A QVERIFY inside a lambda leaves just the lambda. The clicks go on after a
                // failure, but the test is still reported as failed.
                QVERIFY(!chatControllerProvider.notifier().isBusy(run.conversationId));
                QVERIFY(!chatControllerProvider.read().isStreaming(run.conversationId));
            };
            for (QAbstractButton *button : rail->findChildren<QAbstractButton *>()) {
                // The close button would take the rail away in the middle of the loop; it is
                // clicked once at the very end.
                if (button == rail->closeButton() || !button->isVisible())
                    continue;
                QTest::mouseClick(button, Qt::LeftButton);
                unchanged();
            }
            for (ToolCallTile *tile : rail->findChildren<ToolCallTile *>()) {
                if (tile->isVisible())
                    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(40, 12));
                unchanged();
            }
            for (MessageTile *tile : rail->findChildren<MessageTile *>()) {
                for (const QString &part : {QStringLiteral("footer"), QStringLiteral("bubble")}) {
                    const QRect r = tile->partRect(part);
                    // A part that a message does not have gives a null rectangle, and there is
                    // nothing to click then.
                    if (!r.isNull() && tile->isVisible())
                        QTest::mouseClick(tile, Qt::LeftButton, {}, r.center());
                    unchanged();
                }
            }
            // A write caused by a click could still be waiting in the queue. Draining it first
            // means the comparisons below see it.
            waitTask(f.db()->drain());
            QCOMPARE(f.run(task), run);
            QCOMPARE(f.messages(run.conversationId), rows);
            // No click may have sent anything to the model server, neither for the finished agent
            // nor beside the stream still held for the running one.
            QCOMPARE(f.a.chatRequests().size(), requests);
            QVERIFY(saveScreenshot(&workspace, task == QLatin1String("Finished A") ? QStringLiteral("agents_rail_finished.png")
                                                                                   : QStringLiteral("agents_rail_running.png")));
        }

        // The running agent ends on its own stream: no second one was opened beside it.
        const qsizetype requests = f.a.chatRequests().size();
        f.a.http().release(QStringLiteral("live"));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 10000);
        waitTask(f.db()->drain());
        // The released stream completes the run with the requests already made, so the count stays
        // where it was.
        QCOMPARE(f.a.chatRequests().size(), requests);
        QTest::mouseClick(railOf(&workspace)->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!railOf(&workspace));
    }

    // At 1100 × 740 with the sidebar shown, every control of the rail, the notes panel and the
    // agents panel is on the window and takes a click; the chat keeps a readable width.
    void panelsStayOnTheWindow_data()
    {
        // At 1100 pixels the panels compete for room; at 2000 they all fit at full width. The
        // height is the same in every row.
        QTest::addColumn<bool>("rail");
        QTest::addColumn<bool>("notes");
        QTest::addColumn<int>("width");
        QTest::newRow("rail and agents") << true << false << 1100;
        QTest::newRow("rail, notes and agents") << true << true << 1100;
        QTest::newRow("notes and agents") << false << true << 1100;
        QTest::newRow("wide window") << true << true << 2000;
    }
    void panelsStayOnTheWindow()
    {
        QFETCH(bool, rail);
        QFETCH(bool, notes);
        QFETCH(int, width);
        AgentFixture f;
        QString agentConversation;
        const QString chat = spawnedChat(f, &agentConversation);
        // A running agent, so that "Cancel all" and a stop control show.
        f.a.setChatReply(AgentFixture::heldReply(QStringLiteral("live")));
        // Together with the stored run this makes two cards, one finished and one running, which
        // the row count below waits for.
        f.spawn(QStringLiteral("Watch B"), std::nullopt);
        Workspace workspace;
        workspace.resize(width, 740);
        workspace.show();
        QVERIFY(QTest::qWaitForWindowExposed(&workspace));
        activeConversationIdProvider.notifier().setState(chat);
        agentsPanelOpenProvider.notifier().set(true);
        notesPanelOpenProvider.notifier().setState(notes);
        AgentsPanel *panel = panelOf(&workspace);
        QTRY_COMPARE(panel->model()->rowCount(), 2);
        QTRY_VERIFY(panel->cancelAllButton()->isVisible());
        if (rail) {
            clickCardOf(panel, f.run(QStringLiteral("Look up A")).id);
            QTRY_VERIFY(railOf(&workspace));
        }
        auto *screen = qobject_cast<ChatScreen *>(workspace.chatArea());
        QTRY_VERIFY(screen && screen->header() && screen->composer());
        QTRY_VERIFY(!notes || workspace.notesPanel()->isVisible());
        // Delivers layout requests still in the queue, so that the positions measured next are
        // final.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QVERIFY(saveScreenshot(&workspace, QStringLiteral("agents_panels_%1_%2_%3.png")
                                               .arg(width)
                                               .arg(rail ? QStringLiteral("rail") : QStringLiteral("norail"),
                                                    notes ? QStringLiteral("notes") : QStringLiteral("nonotes"))));

        // All rectangles are compared in global coordinates, since the buttons sit in different
        // parents.
        const QRect window = onScreen(&workspace);
        QList<QWidget *> roots{panel};
        if (rail)
            roots << railOf(&workspace);
        if (notes)
            roots << workspace.notesPanel();
        int checked = 0;
        for (QWidget *root : roots) {
            for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
                // Skips buttons that are hidden and those in a window of their own, such as a
                // popup, for which the workspace's bounds say nothing.
                if (!button->isVisibleTo(&workspace) || button->window() != &workspace)
                    continue;
                const QString name = button->objectName() + QLatin1Char(' ') + button->toolTip();
                // Both checks are needed: a button can lie within the window and still be covered
                // by a neighbouring panel.
                QVERIFY2(window.contains(onScreen(button)), qPrintable(name));
                QVERIFY2(reachable(button), qPrintable(name));
                ++checked;
            }
        }
        // Keeps the loop from passing with next to no buttons found.
        QVERIFY(checked >= 4);
        // The painted stop control of the running card, with its tooltip.
        int row = 0;
        while (panel->model()->runs().at(row).task != QLatin1String("Watch B"))
            ++row;
        const QRect card = panel->list()->visualRect(panel->model()->index(row));
        // The stop control is painted by the delegate, so the button loop above cannot see it. Its
        // rectangle is worked out from the card's and mapped from the viewport.
        const QRect stop = RunCardDelegate::stopRect(card);
        QVERIFY(window.contains(QRect(panel->list()->viewport()->mapToGlobal(stop.topLeft()), stop.size())));
        // Sends the tooltip event by hand, with the local and the global position, instead of
        // waiting for the mouse to rest there.
        QHelpEvent help(QEvent::ToolTip, stop.center(), panel->list()->viewport()->mapToGlobal(stop.center()));
        QCoreApplication::sendEvent(panel->list()->viewport(), &help);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("Cancel this agent"));
        QToolTip::hideText();

        // The chat column keeps its readable minimum: the whole title, the composer's chips cut short
        // at most by half.
        QVERIFY(screen->width() >= WorkspaceRow::kChatMinWidth);
        QCOMPARE(screen->header()->shownTitle(), QStringLiteral("Research chat"));
        auto *chips = screen->composer()->findChild<ComposerChips *>();
        QVERIFY(chips);
        for (QWidget *chip : std::initializer_list<QWidget *>{chips->modelChip(), chips->thinkingChip(), chips->approvalChip(),
                                                               chips->toolsChip()}) {
            // A chip may be missing or hidden and is then skipped. A visible one with a preferred
            // width of 120 must keep at least 60.
            if (chip && chip->isVisibleTo(&workspace))
                QVERIFY2(chip->width() >= chip->sizeHint().width() / 2, qPrintable(chip->objectName()));
        }
        // Wide enough for all the panels at their full width, with nothing laid over the chat. The
        // branch uses the rail without a null check, so a new wide row must also open the rail.
        if (width > 1500) {
            QCOMPARE(panel->width(), AgentsPanel::kWidth);
            QCOMPARE(railOf(&workspace)->width(), TranscriptRail::kWidth);
            QCOMPARE(workspace.notesPanel()->width(), Workspace::kNotesPanelWidth);
            QVERIFY(!workspace.row()->overlaysChat());
        }

        // The panel's one dialog, opened by its own control, lies wholly on the window and centred.
        QTRY_VERIFY(panel->addButton()->isEnabled());
        QTest::mouseClick(panel->addButton(), Qt::LeftButton);
        DialogHost *host = DialogHost::of(&workspace);
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == QLatin1String("newAgentDialog"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect dialog = onScreen(host->topCard());
        QVERIFY2(window.contains(dialog), qPrintable(QStringLiteral("%1,%2 %3×%4").arg(dialog.x()).arg(dialog.y()).arg(dialog.width()).arg(dialog.height())));
        // Compares the gaps on both sides. In a window of 1100 at x = 0, a dialog 481 wide at x =
        // 309 leaves 309 on the left and 1099 - 789 = 310 on the right; the tolerance of 2 covers
        // such rounding.
        QVERIFY(qAbs((dialog.left() - window.left()) - (window.right() - dialog.right())) <= 2);
        QVERIFY(qAbs((dialog.top() - window.top()) - (window.bottom() - dialog.bottom())) <= 2);
        host->topCard()->finish();
        // The dialog has to be gone before the workspace and the fixture are destroyed.
        QTRY_COMPARE(host->openCount(), 0);
        f.a.http().releaseAll();
    }

    void runningCallShowsAsRunning()
    {
        AgentFixture f;
        // The agent's call waits for a permission answer nobody gives: it stays running.
        f.setSetting(QStringLiteral("tools.approval"), QStringLiteral("manual"));
        f.setSetting(QStringLiteral("tools.tier.notes_read"), QStringLiteral("ask"));
        f.a.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_n"), QStringLiteral("notes_read"), QStringLiteral("{}")),
             FakeModelServer::deltaChunk(Json::object(), "tool_calls")}));
        auto pending = f.spawn(QStringLiteral("Read notes"), std::nullopt);
        // run() gives a run with an empty id while none is stored, so this waits until the rail
        // can be built on a real conversation.
        QTRY_VERIFY(!f.run(QStringLiteral("Read notes")).id.isEmpty());
        TranscriptRail rail(f.run(QStringLiteral("Read notes")).conversationId);
        rail.resize(460, 700);
        rail.show();
        ChatTranscriptSource *source = rail.screen()->transcriptSource();
        // The transcript's key for a call ends in "-" and the call's id. The empty string means
        // that the call has no row yet, and the index is looked up anew on each use because rows
        // can move.
        const auto callKey = [source] {
            for (const QString &key : source->keys())
                if (key.endsWith(QStringLiteral("-call_n")))
                    return key;
            return QString();
        };
        QTRY_VERIFY(!callKey().isEmpty());
        QTRY_COMPARE(source->callData(source->indexOf(callKey())).state(), ToolCallTileData::State::running);
        f.manager().cancel(f.run(QStringLiteral("Read notes")).id);
        QTRY_VERIFY(pending->done);
        QCOMPARE(pending->outcome->status, AgentStatus::Cancelled);
        // Nobody answered the permission question, so the call has no regular end. Cancelling the
        // run must still take its tile out of the running state.
        QTRY_VERIFY(source->callData(source->indexOf(callKey())).state() != ToolCallTileData::State::running);
    }

    void newAgentDialog_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<bool>("web");
        QTest::addColumn<bool>("fetch");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("expected"); // tools|steps|model, or "none"
        QTest::newRow("blank task") << "   " << true << true << "15" << "none";
        // An empty tool list is still a list: "[]" means an agent without tools, not one with the
        // default set.
        QTest::newRow("both ticks cleared") << "Find X" << false << false << "15" << "[]|15|-";
        // Text that is not a number gives no step count, so the run takes the default of 15. In
        // the next row " 0 " is trimmed and passed on as 0, and the stored run is raised to a
        // limit of 1.
        QTest::newRow("abc steps") << "Find X" << true << false << "abc" << "[web_search]|-|-";
        QTest::newRow("steps 0") << "Find X" << false << true << " 0 " << "[fetch_url]|0|-";
    }
    void newAgentDialog()
    {
        QFETCH(QString, task);
        QFETCH(bool, web);
        QFETCH(bool, fetch);
        QFETCH(QString, steps);
        QFETCH(QString, expected);
        AgentFixture f;
        const Profile profile = *waitTask(f.db()->getProfile(f.profileA));
        QWidget window;
        window.resize(900, 700);
        window.show();
        (void)showNewAgentDialog(&window, profile);
        auto *dialog = window.findChild<NewAgentDialog *>();
        QVERIFY(dialog);
        QTRY_COMPARE(QApplication::focusWidget(), dialog->taskField());
        QCOMPARE(dialog->maxSteps()->text(), QStringLiteral("15"));
        QTest::keyClicks(dialog->taskField(), task);
        dialog->webSearch()->setChecked(web);
        dialog->fetchUrl()->setChecked(fetch);
        dialog->maxSteps()->setText(steps);
        // Read before the click, because a successful start closes the dialog and destroys it. For
        // a blank task it is empty and the dialog stays.
        const auto request = dialog->request();
        QTest::mouseClick(dialog->startButton(), Qt::LeftButton);
        if (expected == QLatin1String("none")) {
            QVERIFY(!request);
            QVERIFY(!dialog->isFinished()); // stays open
            settleDatabase(*f.db()); // a run would have been written by now
            QVERIFY(f.runs().isEmpty());
            return;
        }
        QVERIFY(request);
        // Formats the request like the expected column. The "-" for the model means that none was
        // chosen.
        QCOMPARE(QStringLiteral("[%1]|%2|%3")
                     .arg(request->tools->join(QLatin1Char(',')),
                          request->maxSteps ? QString::number(*request->maxSteps) : QStringLiteral("-"),
                          request->model.value_or(QStringLiteral("-"))),
                 expected);
        QVERIFY(!request->projectRoot && !request->parentConversationId);
        QTRY_VERIFY(!window.findChild<NewAgentDialog *>());
        QTRY_COMPARE(f.runs().size(), 1);
        if (steps == QLatin1String("abc"))
            QCOMPARE(f.runs().first().stepLimit, 15);
        if (steps.trimmed() == QLatin1String("0"))
            QCOMPARE(f.runs().first().stepLimit, 1);
    }

    void dialogModels()
    {
        AgentFixture f;
        // Both settings are stored before the dialogs are built, since they fill in the
        // preselected model and the step field.
        f.setSetting(QStringLiteral("agents.model"), QStringLiteral("not-listed"));
        f.setSetting(QStringLiteral("agents.maxSteps"), QStringLiteral("40"));
        QWidget window;
        window.resize(900, 700);
        window.show();
        // A server that lists two models.
        f.a.setModels(Json::array({{{"id", "m1"}}, {{"id", "m2"}}}));
        NewAgentDialog listed(*waitTask(f.db()->getProfile(f.profileA)), &window);
        // Four entries: the server default, the model from the settings, which the server does not
        // list, and then m1 and m2.
        QTRY_COMPARE(listed.modelBox()->count(), 4);
        QCOMPARE(listed.modelBox()->itemText(0), QStringLiteral("Server default"));
        QCOMPARE(listed.modelBox()->itemText(1), QStringLiteral("not-listed"));
        QCOMPARE(listed.modelBox()->currentText(), QStringLiteral("not-listed"));
        QCOMPARE(listed.maxSteps()->text(), QStringLiteral("40"));
        listed.modelBox()->setCurrentIndex(0);
        // QComboBox emits activated() for a choice by the user, not for setCurrentIndex(), so the
        // test sends the signal itself to act as that choice.
        Q_EMIT listed.modelBox()->activated(0);
        listed.taskField()->setPlainText(QStringLiteral("x"));
        QCOMPARE(listed.request()->model, std::nullopt); // "Server default": the manager takes agents.model

        // An unreachable server: the default and the preselected model only.
        f.b.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::hangUp());
        NewAgentDialog unreachable(*waitTask(f.db()->getProfile(f.profileB)), &window);
        QTRY_VERIFY_WITH_TIMEOUT(modelsProvider(f.profileB).read().hasError(), 10000);
        drainEvents(); // the dialog hears of the failure from the provider's listener
        QCOMPARE(unreachable.modelBox()->count(), 2);
        QCOMPARE(unreachable.modelBox()->itemText(1), QStringLiteral("not-listed"));
    }
};

// Unlike the engine tests, this one needs QTEST_MAIN, which starts an application with widget
// support.
QTEST_MAIN(TestAgentsScreens)
#include "tst_agents_screens_gui.moc"
