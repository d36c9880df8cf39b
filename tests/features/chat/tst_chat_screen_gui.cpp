// The chat screen on a real store and chat engine with a fake model server: which items a
// conversation's rows become, tool-call states, streaming, Stop, drops and the agent banner.
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "chat_fixture.h"
#include "features/chat/header/chat_header.h"
#include "features/chat/chat_screen.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_field.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/syntax_highlighter.h"
#include "features/chat/transcript/tool_call_tile.h"
#include "features/chat/transcript/transcript_tiles.h"
#include "features/chat/transcript/transcript_view.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/theme.h"
#include "workers_settled.h"
#include "database_settled.h"
#include "core/state/app_providers.h"

#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// A fixed start time, so that dates drawn in the screenshots do not change from run to run.
const QDateTime kT0(QDate(2025, 3, 4), QTime(9, 30));

// One stored row, written compactly.
struct Row {
    // Tests fill this by position, as in Row{"T2", MessageRole::Tool, "No such file", false, {},
    // "c2", MessageStatus::Error}, so the order of the fields matters and a new one belongs at the
    // end.
    QString id;
    MessageRole role = MessageRole::User;
    QString content;
    bool compacted = false;
    QStringList calls;  // call ids of an assistant row
    QString toolCallId; // of a tool row
    MessageStatus status = MessageStatus::Complete;
    QString error;
    QString reasoning;
    QString rawCalls; // tool_calls_json as it stands, instead of calls
};

// Builds the list of function calls an assistant row stores. For "c1" the arguments are a string
// that itself holds JSON, {"path":"src/c1.py"}, so a reader has to parse twice. An empty list
// gives "[]".
QString callsJson(const QStringList &ids)
{
    Json calls = Json::array();
    for (const QString &id : ids) {
        calls.push_back({{"id", id.toStdString()},
                         {"type", "function"},
                         {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"src/" + id.toStdString() + ".py\"}"}}}});
    }
    return QString::fromStdString(calls.dump());
}

// A chat on a real store, shown by a chat screen in a window.
struct Rig {
    // Declared before the window because the screen works on this store and engine; it has to be
    // there first and go last.
    ChatFixture chat;
    // Counts up over all rows of a rig, whichever conversation they go to, so rows appear in the
    // order of the add() calls.
    qint64 seq = 0;
    std::unique_ptr<QWidget> window;
    // Owned by the window and null until open(). The helpers below that go through it need open()
    // to have run.
    ChatScreen *screen = nullptr;

    explicit Rig(bool dark = true) { applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light)); }
    // Takes the screen down first, while the store and the engine it uses are still alive.
    ~Rig() { window.reset(); }

    // Writes the row and waits until it is stored. It works before and after open(): an open
    // screen picks up the new row from the store by itself. An empty conversation means the
    // fixture's own.
    void add(const Row &r, const QString &conversation = {})
    {
        MessagePatch c = MessagePatch::insert(r.id, conversation.isEmpty() ? chat.conversationId : conversation,
                                                        seq++, r.role, kT0.addSecs(seq * 60), kT0.addSecs(seq * 60));
        c.content = r.content;
        c.compacted = r.compacted;
        c.status = r.status;
        // Optional columns are set only when the row gives a value, so an empty field is left out
        // of the patch and not written as empty text. The raw calls come second and win if both
        // are given.
        if (!r.calls.isEmpty())
            c.toolCallsJson = std::optional<QString>(callsJson(r.calls));
        if (!r.rawCalls.isEmpty())
            c.toolCallsJson = std::optional<QString>(r.rawCalls);
        // A tool row is tied to its call by the call id alone. The name and the duration are the
        // same for each such row, as no test here depends on them.
        if (!r.toolCallId.isEmpty()) {
            c.toolCallId = std::optional<QString>(r.toolCallId);
            c.name = std::optional<QString>(QStringLiteral("read_file"));
            c.toolMetaJson = std::optional<QString>(QStringLiteral("{\"durationMs\":420}"));
        }
        if (!r.error.isEmpty())
            c.error = std::optional<QString>(r.error);
        if (!r.reasoning.isEmpty())
            c.reasoning = std::optional<QString>(r.reasoning);
        waitTask(chat.db()->insertMessage(c));
    }
    void update(const QString &id, MessagePatch change) { waitTask(chat.db()->updateMessage(id, change)); }

    // Returns at once, before the conversation and its rows have been read, so callers poll for
    // the keys or the area they expect. A second call replaces the window and the screen in it.
    ChatScreen *open(bool readOnly = false, QSize size = {1000, 800}, const QString &conversation = {})
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ChatScreen(conversation.isEmpty() ? chat.conversationId : conversation, readOnly, window.get());
        layout->addWidget(screen);
        window->resize(size);
        window->show();
        return screen;
    }
    [[nodiscard]] ChatTranscriptSource *source() const { return screen->transcriptSource(); }
    [[nodiscard]] TranscriptView *view() const { return screen->transcript(); }
    [[nodiscard]] QStringList keys() const { return source()->keys(); }
    // Negative when no item has the key, which is how tests ask whether a row has reached the
    // transcript yet.
    [[nodiscard]] int index(const QString &key) const { return source()->indexOf(key); }
    [[nodiscard]] ToolCallTileData::State callState(const QString &key) const
    {
        return source()->callData(index(key)).state();
    }
    // Lays out first so that a new item can have its tile, then looks inside a ColumnTile, since
    // the wanted tile may be wrapped in one. Gives null when the item has no tile or the tile is
    // of another type, so callers check the result.
    template <class T> [[nodiscard]] T *tile(const QString &key) const
    {
        view()->flushLayout();
        TranscriptTile *t = view()->tileAt(index(key));
        if (auto *column = qobject_cast<ColumnTile *>(t))
            t = column->inner();
        return qobject_cast<T *>(t);
    }
    // Puts the engine into a state without any model server. Fields not named in the changes keep
    // their values, and the screen's source reacts before this returns, so tests compare right
    // after it.
    void setChatState(ChatStateChanges changes)
    {
        auto &c = chat.controller();
        c.setState(c.state().copyWith(std::move(changes)));
    }
};

QByteArray fixtureBytes(const QString &name)
{
    QFile f(dataPath(QStringLiteral("chat/attachments/") + name));
    // A file that does not open gives empty bytes and no error.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Lets a list of rows be a column of test data. The macro has to stand at global scope, outside
// the namespace above.
Q_DECLARE_METATYPE(QList<Row>)

class TstChatScreenGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // The expected keys show how rows become items. A run of compacted rows is "group-" and the id
    // of its first row, a message is its own id, a call is the reply's id and the call id, and
    // "-~gap" closes the calls of a reply.
    void itemsOfRows_data()
    {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QStringList>("keys");
        const auto user = [](const char *id) { return Row{QString::fromLatin1(id), MessageRole::User, QStringLiteral("hi")}; };
        const auto compacted = [](const char *id) {
            return Row{QString::fromLatin1(id), MessageRole::User, QStringLiteral("old"), true};
        };
        const auto reply = [](const char *id, QStringList calls = {}, QString content = {}, MessageStatus status = MessageStatus::Complete) {
            Row r{QString::fromLatin1(id), MessageRole::Assistant, content};
            r.calls = calls;
            r.status = status;
            return r;
        };
        const auto tool = [](const char *id, const char *call) {
            Row r{QString::fromLatin1(id), MessageRole::Tool, QStringLiteral("ok")};
            r.toolCallId = QString::fromLatin1(call);
            return r;
        };
        // A and B stand together and fold into one group named after A. C ends that run, so D
        // starts a group of its own even though it is alone.
        QTest::newRow("compacted runs") << QList<Row>{compacted("A"), compacted("B"), user("C"), compacted("D")}
                                        << QStringList{"group-A", "C", "group-D"};
        QTest::newRow("one compacted between others")
            << QList<Row>{user("A"), compacted("B"), user("C")} << QStringList{"A", "group-B", "C"};
        // The summary row is not compacted itself, so it ends the group and is shown as an item.
        QTest::newRow("summary after its run")
            << QList<Row>{compacted("A"), compacted("B"), Row{"S", MessageRole::Summary, "Summary"}, user("C")}
            << QStringList{"group-A", "S", "C"};
        // R has no text and is complete, so it gets no item of its own. c2 has one although no
        // result for it exists, and T1 shows up only as the result of c1.
        QTest::newRow("calls without text: tiles only")
            << QList<Row>{user("U"), reply("R", {"c1", "c2"}), tool("T1", "c1")}
            << QStringList{"U", "R-c1", "R-c2", "R-~gap"};
        QTest::newRow("calls with text") << QList<Row>{reply("R", {"c1"}, "Let me look.")}
                                         << QStringList{"R", "R-c1", "R-~gap"};
        // The same kind of reply while it streams does keep its item, since text for it may still
        // arrive.
        QTest::newRow("calls still streaming") << QList<Row>{reply("R", {"c1"}, {}, MessageStatus::Streaming)}
                                               << QStringList{"R", "R-c1", "R-~gap"};
        // T0 answers a call that no reply made. It is left out as well, not shown as a loose item.
        QTest::newRow("tool rows never alone")
            << QList<Row>{user("U"), tool("T0", "nobody"), reply("R", {"c1"}), tool("T1", "c1"), reply("F", {}, "Done")}
            << QStringList{"U", "R-c1", "R-~gap", "F"};
        Row notArray = reply("R", {}, "Plain");
        // Valid JSON, but an object where a list is expected. The row is then shown as a plain
        // reply, without call tiles or a gap.
        notArray.rawCalls = QStringLiteral("{\"id\":\"c1\"}");
        QTest::newRow("calls that are not a list") << QList<Row>{notArray} << QStringList{"R"};
    }
    void itemsOfRows()
    {
        QFETCH(QList<Row>, rows);
        QFETCH(QStringList, keys);
        Rig rig;
        for (const Row &r : rows)
            rig.add(r);
        rig.open();
        // Rows reach the screen by an asynchronous read, so the keys are polled until they match.
        QTRY_COMPARE(rig.keys(), keys);
        QCOMPARE(rig.screen->area(), ChatScreen::Area::Transcript);
    }

    // Undoing a compaction and compacting again regroup the items.
    void regroupsWhenRowsChange()
    {
        Rig rig;
        rig.add(Row{"A", MessageRole::User, "one"});
        rig.add(Row{"B", MessageRole::Assistant, "two"});
        rig.add(Row{"C", MessageRole::User, "three"});
        rig.open();
        QTRY_COMPARE(rig.keys(), (QStringList{"A", "B", "C"}));
        // S is just the id that marks this compaction. No summary row with that id is stored, so
        // the group stands alone, and undoing by the same id brings both rows back.
        waitTask(rig.chat.db()->markCompacted({"A", "B"}, QStringLiteral("S")));
        QTRY_COMPARE(rig.keys(), (QStringList{"group-A", "C"}));
        waitTask(rig.chat.db()->undoCompaction(QStringLiteral("S")));
        QTRY_COMPARE(rig.keys(), (QStringList{"A", "B", "C"}));
    }

    void callTileReceivesItsResult()
    {
        Rig rig;
        rig.add(Row{"U", MessageRole::User, "look"});
        Row reply{"R", MessageRole::Assistant};
        reply.calls = QStringList{"c1"};
        rig.add(reply);
        rig.open();
        QTRY_COMPARE(rig.keys(), (QStringList{"U", "R-c1", "R-~gap"}));
        // A guarded pointer: it turns null if the view deletes the tile, so the later checks can
        // tell an updated tile from a new one at the same place.
        QPointer<ToolCallTile> tile = rig.tile<ToolCallTile>(QStringLiteral("R-c1"));
        QVERIFY(tile);
        QVERIFY(!tile->data().result);
        Row result{"T1", MessageRole::Tool, "print('hi')"};
        result.toolCallId = QStringLiteral("c1");
        rig.add(result);
        // The source is waited for first and the view laid out after it, because the tile takes
        // its new data during layout.
        QTRY_VERIFY(rig.source()->callData(rig.index(QStringLiteral("R-c1"))).result.has_value());
        rig.view()->flushLayout();
        // The same keyed tile got the result; the tool row made no item of its own.
        QVERIFY(tile);
        QCOMPARE(tile.data(), rig.tile<ToolCallTile>(QStringLiteral("R-c1")));
        QCOMPARE(tile->data().result->id, QStringLiteral("T1"));
        QCOMPARE(tile->data().state(), ToolCallTileData::State::done);
        QCOMPARE(rig.keys(), (QStringList{"U", "R-c1", "R-~gap"}));
    }

    // Whose reply is being produced decides whether an unanswered call runs.
    void callStates_data()
    {
        // The state columns hold the enum as int, so the results are cast the same way before they
        // are compared.
        QTest::addColumn<QString>("streamingRow"); // "" when nothing streams
        QTest::addColumn<QString>("runningTool");
        QTest::addColumn<int>("c1");
        QTest::addColumn<int>("c2");
        QTest::addColumn<int>("c3");
        QTest::addColumn<int>("later");
        QTest::addColumn<bool>("cancellable");
        using S = ToolCallTileData::State;
        // c1 has a result and c2 a failed one, so both keep their state in all three rows. c3 and
        // the later call have no result, and what they show depends on the streaming reply.
        QTest::newRow("nothing streams") << "" << "" << int(S::done) << int(S::failed) << int(S::notRun) << int(S::notRun) << false;
        // R1 is being produced, so its unanswered c3 runs, while the call of R2 stays not run. c3
        // can be cancelled because it is also in the set of running tools.
        QTest::newRow("its own reply streams") << "R1" << "c3" << int(S::done) << int(S::failed) << int(S::running)
                                               << int(S::notRun) << true;
        // The set of running tools is empty here and the call of R2 still counts as running, so
        // the streaming reply decides this and not the set.
        QTest::newRow("a later reply streams") << "R2" << "" << int(S::done) << int(S::failed) << int(S::notRun)
                                               << int(S::running) << false;
    }
    void callStates()
    {
        QFETCH(QString, streamingRow);
        QFETCH(QString, runningTool);
        QFETCH(int, c1);
        QFETCH(int, c2);
        QFETCH(int, c3);
        QFETCH(int, later);
        QFETCH(bool, cancellable);
        Rig rig;
        rig.add(Row{"U", MessageRole::User, "go"});
        Row first{"R1", MessageRole::Assistant};
        first.calls = QStringList{"c1", "c2", "c3"};
        rig.add(first);
        Row done{"T1", MessageRole::Tool, "contents"};
        done.toolCallId = QStringLiteral("c1");
        rig.add(done);
        Row failed{"T2", MessageRole::Tool, "No such file", false, {}, QStringLiteral("c2"), MessageStatus::Error};
        rig.add(failed);
        Row second{"R2", MessageRole::Assistant};
        second.calls = QStringList{"c4"};
        rig.add(second);
        rig.open();
        // One item for U, three calls and a gap for R1, one call and a gap for R2: 1 + 4 + 2 = 7.
        // Neither reply has text and the tool rows give no items.
        QTRY_COMPARE(rig.keys().size(), 7);
        QMap<QString, QString> streaming;
        if (!streamingRow.isEmpty())
            streaming.insert(rig.chat.conversationId, streamingRow);
        QSet<QString> running;
        if (!runningTool.isEmpty())
            running.insert(runningTool);
        rig.setChatState({.runningTools = running, .streamingByConversation = streaming});
        QCOMPARE(int(rig.callState(QStringLiteral("R1-c1"))), c1);
        QCOMPARE(int(rig.callState(QStringLiteral("R1-c2"))), c2);
        QCOMPARE(int(rig.callState(QStringLiteral("R1-c3"))), c3);
        QCOMPARE(int(rig.callState(QStringLiteral("R2-c4"))), later);
        QCOMPARE(rig.source()->callData(rig.index(QStringLiteral("R1-c3"))).cancellable(), cancellable);
        // With the stream over, an unanswered call falls back to not run and does not stay
        // running.
        rig.setChatState({.runningTools = QSet<QString>(), .streamingByConversation = QMap<QString, QString>()});
        QCOMPARE(int(rig.callState(QStringLiteral("R1-c3"))), int(ToolCallTileData::State::notRun));
    }

    // An agent's calls run while its run does; the chat engine never knows of them.
    void agentCallsRunWithTheirRun()
    {
        Rig rig;
        // Made through the engine like any chat, then turned into an agent conversation in the
        // store. The run row inserted below is what ties it to its parent.
        const QString agent = waitTask(rig.chat.controller().newConversation(rig.chat.profileId));
        ConversationPatch kind;
        kind.kind = ConversationKind::Agent;
        waitTask(rig.chat.db()->updateConversation(agent, kind));
        AgentRunPatch run = AgentRunPatch::insert(QStringLiteral("run1"), agent, QStringLiteral("t"), kT0);
        run.parentConversationId = std::optional<QString>(rig.chat.conversationId);
        run.status = AgentStatus::Running;
        waitTask(rig.chat.db()->insertAgentRun(run));
        Row older{"A1", MessageRole::Assistant};
        older.calls = QStringList{"x1"};
        rig.add(older, agent);
        Row latest{"A2", MessageRole::Assistant};
        latest.calls = QStringList{"x2"};
        rig.add(latest, agent);
        rig.open(false, {1000, 800}, agent);
        // Each of the two replies gives a call item and a gap.
        QTRY_COMPARE(rig.keys().size(), 4);
        // Only the unanswered call of the latest reply counts as running. The one in A1 was passed
        // over when the agent went on, so it is not run although the run is still going.
        QTRY_COMPARE(rig.callState(QStringLiteral("A2-x2")), ToolCallTileData::State::running);
        QCOMPARE(rig.callState(QStringLiteral("A1-x1")), ToolCallTileData::State::notRun);
        AgentRunPatch finished;
        finished.status = AgentStatus::Failed;
        waitTask(rig.chat.db()->updateAgentRun(QStringLiteral("run1"), finished));
        // The end of the run changes the call's state with no new row in the conversation, so the
        // source has to follow the run as well as the messages.
        QTRY_COMPARE(rig.callState(QStringLiteral("A2-x2")), ToolCallTileData::State::notRun);

        // The banner leads back to the chat that started the run.
        auto *back = rig.screen->findChild<QPushButton *>(QStringLiteral("backToParent"));
        QVERIFY(back);
        QTRY_VERIFY(back->isVisible());
        QVERIFY(rig.screen->findChild<QWidget *>(QStringLiteral("agentBanner"))->isVisible());
        back->click();
        // The click sets the active conversation directly, so there is nothing to wait for.
        QCOMPARE(activeConversationIdProvider.read(), std::optional<QString>(rig.chat.conversationId));
    }

    void readOnlyShowsOnlyTheTranscript()
    {
        Rig rig;
        ConversationPatch kind;
        kind.kind = ConversationKind::Agent;
        rig.chat.editConversation(kind);
        rig.add(Row{"U", MessageRole::User, "task"});
        rig.open(true);
        // The waits come before the checks because those look for hidden and absent parts, which a
        // screen still loading would also pass.
        QTRY_VERIFY(rig.screen->showsConversation());
        QTRY_COMPARE(rig.keys(), QStringList{"U"});
        QVERIFY(!rig.screen->findChild<QWidget *>(QStringLiteral("agentBanner"))->isVisible());
        // The header is not there at all, while the composer's slot exists and is hidden.
        QVERIFY(!rig.screen->header());
        QVERIFY(!rig.screen->composerSlot()->isVisible());
        QVERIFY(rig.view()->isVisible());
    }

    // A reply cut off by the step budget keeps its footer, and its calls never ran.
    void stepBudgetReplyKeepsItsFooter()
    {
        Rig rig;
        rig.add(Row{"U", MessageRole::User, "go"});
        Row budget{"R", MessageRole::Assistant, "I stopped here; the rest is listed below."};
        budget.calls = QStringList{"c1", "c2"};
        // This error value marks a reply cut off by the budget. It changes how both the reply and
        // its calls are treated below.
        budget.error = QStringLiteral("step-budget");
        rig.add(budget);
        rig.open();
        QTRY_COMPARE(rig.keys(), (QStringList{"U", "R", "R-c1", "R-c2", "R-~gap"}));
        const MessageTileData &data = rig.source()->messageData(rig.index(QStringLiteral("R")));
        // A reply with calls normally belongs to a tool run, like a1 in the full conversation
        // below. This one is the end of its turn, so it stands as the last reply.
        QVERIFY(!data.inToolRun);
        QVERIFY(data.lastReply);
        // Even while it is the streaming row, its calls are not run.
        rig.setChatState({.streamingByConversation = QMap<QString, QString>{{rig.chat.conversationId, "R"}}});
        // For an ordinary streaming reply an unanswered call would be running, as in callStates().
        // The error takes precedence over the stream.
        QCOMPARE(rig.callState(QStringLiteral("R-c1")), ToolCallTileData::State::notRun);
        rig.setChatState({.streamingByConversation = QMap<QString, QString>()});
        QCOMPARE(rig.callState(QStringLiteral("R-c2")), ToolCallTileData::State::notRun);
        auto *tile = rig.tile<MessageTile>(QStringLiteral("R"));
        QVERIFY(tile);
        // A part that the tile does not show has a null rectangle, so this tests that the footer
        // and the continue part are laid out.
        QVERIFY(!tile->partRect(QStringLiteral("footer")).isNull());
        QVERIFY(!tile->partRect(QStringLiteral("continue")).isNull());
    }

    void emptyAndMissingConversations()
    {
        Rig rig;
        rig.open();
        QTRY_COMPARE(rig.screen->area(), ChatScreen::Area::Empty);
        // The conversation row and the message list arrive by separate queries, in either order.
        QTRY_VERIFY(rig.screen->showsConversation());
        QTRY_VERIFY(rig.screen->header() && rig.screen->header()->isVisible());
        QCOMPARE(rig.screen->header()->title(), QStringLiteral("New chat"));
        QVERIFY(rig.screen->findChild<QWidget *>(QStringLiteral("emptyChat"))->isVisible());
        QVERIFY(rig.screen->composerSlot()->isVisible());
        QVERIFY(saveScreenshot(rig.screen->window(), QStringLiteral("chat_screen_empty.png")));

        // A conversation that does not exist shows nothing at all.
        ChatScreen missing(QStringLiteral("no-such-chat"));
        missing.resize(600, 400);
        missing.show();
        // Nothing is expected to appear, so there is no change to poll for. Waiting until the
        // reads are over keeps the checks below from passing just because they came too early.
        settleDatabase(*databaseProvider.read()); // its reads have come back empty
        QVERIFY(!missing.showsConversation());
        QVERIFY(!missing.header());
    }

    void sendStreamsIntoTheTranscript()
    {
        Rig rig;
        // Thirty messages of several lines make the transcript taller than the window, so being at
        // the end is a real scroll position.
        for (int i = 0; i < 30; ++i)
            rig.add(Row{QStringLiteral("m%1").arg(i), i % 2 ? MessageRole::Assistant : MessageRole::User, QStringLiteral("Line %1\n\nmore").arg(i)});
        QList<Json> chunks;
        for (int i = 0; i < 30; ++i)
            chunks << ChatFixture::text(QStringLiteral("word%1 ").arg(i));
        chunks << ChatFixture::finish() << FakeModelServer::usageChunk(10, 30);
        rig.chat.server.replyChat(FakeModelServer::stream(chunks, 30));
        rig.open();
        QTRY_COMPARE(rig.keys().size(), 30);
        auto *screen = rig.screen;
        bool done = false;
        // Takes the screen and the flag as parameters, since a coroutine keeps copies of its
        // parameters in its own frame while captures stay in the lambda object. The flag lives in
        // the test, which waits for it below.
        auto sending = [](ChatScreen *s, bool *flag) -> QCoro::Task<> {
            co_await s->send(QStringLiteral("Tell me"));
            *flag = true;
        };
        (void)sending(screen, &done);
        // The reply shows while it streams, before its row has the text.
        QString streamingId;
        // Reads the id afresh at each try, because the reply has none until the send has got far
        // enough. The index is checked too: the engine may know the reply before its row is in the
        // transcript, and messageData() needs a valid index.
        const auto showsPart = [&] {
            streamingId = rig.chat.controller().state().streamingByConversation.value(rig.chat.conversationId);
            if (streamingId.isEmpty() || rig.index(streamingId) < 0)
                return false;
            const MessageTileData &d = rig.source()->messageData(rig.index(streamingId));
            // The text is looked for in the live part and not in the row's content, so this holds
            // while the pieces are still ahead of the store.
            return d.hasLive && d.liveContent && d.liveContent->contains(QStringLiteral("word3"));
        };
        QTRY_VERIFY(showsPart());
        QVERIFY(rig.source()->messageData(rig.index(streamingId)).streaming);
        rig.view()->flushLayout();
        // The view stays at the end while the reply grows, with no scrolling by the test.
        QCOMPARE(rig.view()->verticalScrollBar()->value(), rig.view()->verticalScrollBar()->maximum());
        QTRY_VERIFY(done);
        QTRY_COMPARE(rig.source()->messageData(rig.index(streamingId)).status, MessageStatus::Complete);
        // Fetched again rather than kept from before, because the source has taken new rows and
        // states in the meantime.
        const MessageTileData &d = rig.source()->messageData(rig.index(streamingId));
        // The trailing space of the last piece is kept, so the stored text is the pieces joined
        // without trimming.
        QVERIFY(d.content.endsWith(QStringLiteral("word29 ")));
        QVERIFY(!d.streaming);
        QVERIFY(d.lastReply);
        rig.view()->flushLayout();
        QCOMPARE(rig.view()->verticalScrollBar()->value(), rig.view()->verticalScrollBar()->maximum());
        auto *tile = rig.tile<MessageTile>(streamingId);
        QVERIFY(tile);
        QVERIFY(tile->data().content.startsWith(QStringLiteral("word0")));
    }

    void stopEndsTheReply()
    {
        Rig rig;
        // The server sends one piece and then holds the response open under the name "rest". The
        // reply cannot finish by itself, so stopping is what ends it.
        rig.chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("Partial "))}).hold(QStringLiteral("rest")));
        rig.open();
        // The screen has to be loaded first. An empty area also makes the later change to the
        // transcript a visible effect of sending.
        QTRY_COMPARE(rig.screen->area(), ChatScreen::Area::Empty);
        (void)rig.screen->send(QStringLiteral("Write a lot"));
        QTRY_VERIFY(rig.chat.controller().state().isStreaming(rig.chat.conversationId));
        const QString id = rig.chat.controller().state().streamingByConversation.value(rig.chat.conversationId);
        QTRY_COMPARE(rig.screen->area(), ChatScreen::Area::Transcript);
        QTRY_VERIFY(rig.index(id) >= 0);
        // Waits for text on screen before stopping, so that it is a reply with content that gets
        // stopped and not a request that has produced nothing.
        QTRY_VERIFY(rig.source()->messageData(rig.index(id)).shownText().contains(QStringLiteral("Partial")));
        rig.screen->stop();
        QTRY_COMPARE(rig.source()->messageData(rig.index(id)).status, MessageStatus::Stopped);
        QTRY_VERIFY(!rig.source()->messageData(rig.index(id)).streaming);
        // Lets the held response go, so the server is not left with an open one when the rig is
        // taken down.
        rig.chat.server.http().release(QStringLiteral("rest"));
    }

    // The screen's own composer: Return sends, Ctrl+. stops, the field keeps no text afterwards.
    void composerSendsAndCtrlPeriodStops()
    {
        Rig rig;
        rig.chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("Partial "))}).hold(QStringLiteral("rest")));
        rig.open();
        QTRY_VERIFY(rig.screen->composer());
        Composer *composer = rig.screen->composer();
        rig.window->activateWindow();
        // Key events to the field and the shortcut depend on the window having focus, so an
        // inactive window fails here and not later with a confusing result.
        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
        QVERIFY(!rig.screen->transcript()->findChild<Composer *>()); // below the transcript, not in it
        QTest::keyClicks(composer->field(), QStringLiteral("Write a lot"));
        QTest::keyClick(composer->field(), Qt::Key_Return);
        QTRY_VERIFY(rig.chat.controller().state().isStreaming(rig.chat.conversationId));
        // The composer is blocked while its conversation has a reply in progress, and is free
        // again once the stop has gone through.
        QTRY_VERIFY(composer->blocked());
        QCOMPARE(composer->field()->toPlainText(), QString());
        const QString id = rig.chat.controller().state().streamingByConversation.value(rig.chat.conversationId);
        QTRY_VERIFY(rig.index(id) >= 0);
        QTRY_VERIFY(rig.source()->messageData(rig.index(id)).shownText().contains(QStringLiteral("Partial")));
        // Sent to the field, so the shortcut has to work while the user is still typing there.
        QTest::keyClick(composer->field(), Qt::Key_Period, Qt::ControlModifier);
        QTRY_COMPARE(rig.source()->messageData(rig.index(id)).status, MessageStatus::Stopped);
        QTRY_VERIFY(!composer->blocked());
        rig.chat.server.http().release(QStringLiteral("rest"));
    }

    void dropAttachesFiles()
    {
        Rig rig;
        rig.open();
        QTRY_COMPARE(rig.screen->area(), ChatScreen::Area::Empty);
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("notes.txt"));
        const QString b = dir.filePath(QStringLiteral("hills.png"));
        QFile fa(a);
        QVERIFY(fa.open(QIODevice::WriteOnly));
        fa.write("plan: ship it\n");
        fa.close();
        QFile fb(b);
        QVERIFY(fb.open(QIODevice::WriteOnly));
        fb.write(fixtureBytes(QStringLiteral("hills.png")));
        fb.close();
        QMimeData mime;
        // Must outlive the events below, which keep a pointer to it. The order of the URLs is the
        // order in which the attachments are expected.
        mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
        const QPoint at = rig.screen->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(rig.screen, &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(rig.screen->isDragging());
        auto *overlay = rig.screen->findChild<QWidget *>(QStringLiteral("dropOverlay"));
        QVERIFY(overlay->isVisible());
        // The overlay covers the screen, so it lets mouse events through to what lies under it.
        QVERIFY(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(saveScreenshot(rig.screen->window(), QStringLiteral("chat_screen_drop.png")));
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(rig.screen, &leave);
        QVERIFY(!rig.screen->isDragging());
        QVERIFY(!overlay->isVisible());
        // The drag comes back after leaving, which shows that the leave put the screen in a state
        // from which a new drag can start.
        QCoreApplication::sendEvent(rig.screen, &enter);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(rig.screen, &drop);
        QVERIFY(!rig.screen->isDragging());
        // The files are read after the drop event has returned, so the pending list is polled
        // until both are in it.
        QTRY_COMPARE(rig.chat.controller().state().pendingFor(rig.chat.conversationId).size(), 2);
        const auto pending = rig.chat.controller().state().pendingFor(rig.chat.conversationId);
        QCOMPARE(pending[0].name, QStringLiteral("notes.txt"));
        QCOMPARE(pending[1].name, QStringLiteral("hills.png"));
    }

    // A streamed piece or a flush touches one item; only a new set of rows regroups.
    void piecesTouchOnlyTheirItem()
    {
        // Uses the source on its own, without store, screen or view, so what each call returns can
        // be compared exactly.
        ChatTranscriptSource source(ChatColors::forDark(), {});
        QList<Message> rows;
        for (int i = 0; i < 200; ++i) {
            Message m;
            m.id = QStringLiteral("m%1").arg(i);
            m.conversationId = QStringLiteral("c");
            m.seq = i;
            m.role = i % 2 ? MessageRole::Assistant : MessageRole::User;
            m.content = QStringLiteral("text %1").arg(i);
            m.status = MessageStatus::Complete;
            m.createdAt = kT0;
            m.updatedAt = kT0;
            // Gives one reply in the middle a call, away from the streaming row at the end. A
            // change that reached the wrong item would show in the index.
            if (i == 101)
                m.toolCallsJson = callsJson({"c1"});
            rows << m;
        }
        rows.last().status = MessageStatus::Streaming;
        // The first set of rows counts as a reset, since there were no items before it.
        QVERIFY(source.setMessages(rows).reset);
        ConversationActivity streaming;
        streaming.streaming = true;
        streaming.busy = true;
        streaming.activeReply = rows.last().id;
        QVERIFY(!source.setActivity(streaming).reset);
        // Looked up once and used until the next reset; as long as changes come without one, items
        // keep their indexes.
        const int last = source.indexOf(rows.last().id);
        for (int piece = 1; piece <= 5; ++piece) {
            // The live text grows by three characters a piece, from 3 to 15, and replaces the
            // entry under the same id. The change names the last of some 200 items and no other.
            streaming.live.insert(rows.last().id, LiveMessage{QString(piece * 3, QLatin1Char('x')), {}, kT0, kT0});
            const TranscriptChange change = source.setActivity(streaming);
            QVERIFY(!change.reset);
            QCOMPARE(change.changed, QList<int>{last});
        }
        // A flush of the streaming row.
        rows.last().content = QStringLiteral("xxxxxxxxxxxxxxx");
        // Same rows in the same order with one content changed, so the items are kept and the one
        // row is reported.
        TranscriptChange change = source.setMessages(rows);
        QVERIFY(!change.reset);
        QCOMPARE(change.changed, QList<int>{last});
        // A result for a call touches its call item only.
        ConversationActivity running = streaming;
        // A copy of the last activity with one more running tool, so this is the only difference
        // the source can find. It is reported on the item of the call and not on that of the
        // reply.
        running.runningTools.insert(QStringLiteral("c1"));
        change = source.setActivity(running);
        QCOMPARE(change.changed, QList<int>{source.indexOf(QStringLiteral("m101-c1"))});
        // A new row regroups.
        Message tool = rows.first();
        tool.id = QStringLiteral("t1");
        tool.role = MessageRole::Tool;
        tool.toolCallId = QStringLiteral("c1");
        rows << tool;
        // A tool row adds no item, yet the set of rows is different and that is enough for a
        // reset. The index is looked up again afterwards for this reason.
        QVERIFY(source.setMessages(rows).reset);
        QVERIFY(source.callData(source.indexOf(QStringLiteral("m101-c1"))).result.has_value());
    }

    void fullConversationScreenshot_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void fullConversationScreenshot()
    {
        QFETCH(bool, dark);
        Rig rig(dark);
        ConversationPatch title;
        title.title = QStringLiteral("Queue worker retries");
        rig.chat.editConversation(title);
        // The last value marks the row as compacted. The two such rows become the single item
        // "group-old1".
        rig.add(Row{"old1", MessageRole::User, "What does the worker do today?", true});
        rig.add(Row{"old2", MessageRole::Assistant, "It takes jobs from the queue and runs them.", true});
        rig.add(Row{"sum", MessageRole::Summary,
                    "Summary of the earlier conversation (older messages were compacted): the worker takes jobs from a queue."});
        rig.add(Row{"u1", MessageRole::User, "Here is the chart from last night. Why do retries pile up?"});
        Row look{"a1", MessageRole::Assistant, "Let me look at the retry path first."};
        look.reasoning = QStringLiteral("The chart shows spikes after each deploy. Look at the retry path.");
        // One call for each outcome: c1 gets a result, c2 an error and c3 no row at all, so the
        // picture shows a done, a failed and a not run tile.
        look.calls = QStringList{"c1", "c2", "c3"};
        rig.add(look);
        Row ok{"t1", MessageRole::Tool, "def retry(job):\n    queue.put(job)\n"};
        ok.toolCallId = QStringLiteral("c1");
        rig.add(ok);
        Row bad{"t2", MessageRole::Tool, "No such file: src/c2.py", false, {}, QStringLiteral("c2"), MessageStatus::Error};
        rig.add(bad);
        rig.add(Row{"a2", MessageRole::Assistant,
                    "Retries pile up because each failure is **re-queued at once**. Back off instead:\n\n"
                    "```python\nasync def retry(job, attempt):\n    await asyncio.sleep(2 ** attempt)\n    await queue.put(job)\n```\n\n"
                    "I wrote the details to a report."});
        // The user's picture and a file the reply produced, stored as the app stores them.
        const auto service = attachmentServiceProvider.read();
        // The import stores the bytes and gives back where they are. The attachment row then links
        // that path to a message, so the import has to come first.
        const PendingAttachment picture = waitTask(service->importBytes(fixtureBytes(QStringLiteral("hills.png")), QStringLiteral("hills.png")));
        AttachmentPatch p = AttachmentPatch::insert(QStringLiteral("att1"), QStringLiteral("u1"), picture.kind, picture.name,
                                                              picture.mime, picture.sizeBytes, picture.storedPath, kT0);
        waitTask(rig.chat.db()->insertAttachment(p));
        const PendingAttachment report = waitTask(service->importBytes(QByteArray("retry report\n"), QStringLiteral("retry-report.md")));
        // The kind "output" marks a file that a reply produced, where the picture keeps the kind
        // found by the import.
        AttachmentPatch o = AttachmentPatch::insert(QStringLiteral("att2"), QStringLiteral("a2"), QStringLiteral("output"),
                                                              report.name, report.mime, report.sizeBytes, report.storedPath, kT0);
        waitTask(rig.chat.db()->insertAttachment(o));

        // Tall enough to show much more of the conversation in one picture than the default size
        // does.
        rig.open(false, {1000, 1500});
        QTRY_COMPARE(rig.keys(), (QStringList{"group-old1", "sum", "u1", "a1", "a1-c1", "a1-c2", "a1-c3", "a1-~gap", "a2"}));
        // Attachments can arrive later than the rows they belong to, so they are waited for apart
        // from the keys.
        QTRY_COMPARE(rig.source()->messageData(rig.index(QStringLiteral("u1"))).attachments.size(), 1);
        QTRY_COMPARE(rig.source()->messageData(rig.index(QStringLiteral("a2"))).attachments.size(), 1);
        QVERIFY(rig.source()->messageData(rig.index(QStringLiteral("a2"))).lastReply);
        QVERIFY(rig.source()->messageData(rig.index(QStringLiteral("a1"))).inToolRun);
        QCOMPARE(rig.callState(QStringLiteral("a1-c1")), ToolCallTileData::State::done);
        QCOMPARE(rig.callState(QStringLiteral("a1-c2")), ToolCallTileData::State::failed);
        QCOMPARE(rig.callState(QStringLiteral("a1-c3")), ToolCallTileData::State::notRun);
        // Thumbnails and highlighting arrive from worker threads.
        SyntaxHighlighter::instance().waitForIdle();
        // Without these waits the picture could be taken before a thumbnail or the coloured code
        // is there, and would differ from run to run.
        settleWorkers();
        QTRY_VERIFY(rig.source()->messageData(rig.index(QStringLiteral("u1"))).attachments.size() == 1);
        rig.view()->flushLayout();
        const QImage shot = rig.window->grab().toImage();
        QVERIFY(shot.save(screenshotDir() + (dark ? QStringLiteral("/chat_screen_dark.png") : QStringLiteral("/chat_screen_light.png"))));
        // The transcript stands on the theme's page colour with its rows drawn on it.
        const QColor bg = dark ? KvColors::dark().bg : KvColors::light().bg;
        // The picture is of the whole window, so the view's rectangle is moved into window
        // coordinates before its pixels are counted.
        const QRect viewArea(rig.view()->mapTo(rig.window.get(), QPoint(0, 0)), rig.view()->size());
        const int page = countPixels(shot, bg, viewArea);
        const int all = viewArea.width() * viewArea.height();
        // The page colour must fill more than a third of the view and less than nine tenths. For
        // 1,200,000 pixels that is between 400,000 and 1,080,000: less means a wrong background,
        // more means that hardly anything was drawn on it.
        QVERIFY2(page > all / 3 && page < all - all / 10, qPrintable(QStringLiteral("%1 of %2").arg(page).arg(all)));
    }
};

QTEST_MAIN(TstChatScreenGui)
#include "tst_chat_screen_gui.moc"
