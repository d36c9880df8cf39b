// spawn_agent: what a call asks of the agent manager and how the outcome reads, against a
// recording spawn; then a chat whose model delegates to an agent, end to end.
#include "agents/spawn_agent_tool.h"
#include "chat_fixture.h"
#include "tools/tool_registry.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Takes the place of the agent manager: it notes each request and answers at once with whatever
// outcome the test has put here.
struct Recorder {
    QList<AgentRequest> requests;
    AgentOutcome answer{AgentStatus::Done, QStringLiteral("R"), {QStringLiteral("https://s.example/1")}};
};

// Packs a request into one line for the data table. "all" means that no list was given and "-"
// that no step count was given, so "T|all|7" is task T with every agent tool and seven steps. An
// empty list would show as nothing between the bars, and so differs from "all".
QString describe(const AgentRequest &r)
{
    return QStringLiteral("%1|%2|%3")
        .arg(r.task, r.tools ? r.tools->join(QLatin1Char(',')) : QStringLiteral("all"),
             r.maxSteps ? QString::number(*r.maxSteps) : QStringLiteral("-"));
}

} // namespace

class TestSpawnAgentTool : public QObject {
    Q_OBJECT

    std::shared_ptr<Recorder> rec;

    // Sends one call through a real registry and not straight to the tool, so the results tested
    // here include what dispatch makes of a tool that fails.
    ToolResult call(const QString &arguments)
    {
        // A local copy for the lambda to capture, so that it shares ownership of the recorder and
        // does not depend on this test object.
        auto r = rec;
        const AgentSpawn spawn = [r](AgentRequest request) -> QCoro::Task<AgentOutcome> {
            r->requests << request;
            co_return r->answer;
        };
        ToolRegistry registry({std::make_shared<SpawnAgentTool>(spawn, QStringLiteral("p1"), QStringLiteral("/proj"))});
        ToolContext context;
        // These two ids must turn up in the request as the parent conversation and message, which
        // is how a run is linked to the chat that asked for it.
        context.conversationId = QStringLiteral("chat");
        context.messageId = QStringLiteral("msg");
        return waitTask(registry.dispatch(ToolCall{QStringLiteral("call_9"), QStringLiteral("spawn_agent"), arguments}, context));
    }

private Q_SLOTS:
    // Runs before every data row as well, so each row starts with no recorded requests and
    // counting to one is meaningful.
    void init() { rec = std::make_shared<Recorder>(); }

    void requests_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("request"); // task|tools|steps, or the error result
        QTest::newRow("blank task") << R"({"task":"   "})" << "Error: task is required";
        QTest::newRow("absent task") << R"({})" << "Error: task is required";
        // Three rules at once: the task is trimmed, write_file is dropped because agents may not
        // have it, and the tools that remain keep the order of the call.
        QTest::newRow("tools filtered") << R"({"task":" T ","tools":["web_search","write_file","fetch_url"]})"
                                        << "T|web_search,fetch_url|-";
        // A list with nothing allowed left never widens to the whole set (write_file, run_command…).
        const QString agentTools = SpawnAgentTool::agentToolNames().join(QLatin1Char(','));
        QTest::newRow("nothing allowed left: the agent tools") << R"({"task":"T","tools":["write_file"]})"
                                                               << "T|" + agentTools + "|-";
        QTest::newRow("empty list: the agent tools") << R"({"task":"T","tools":[]})" << "T|" + agentTools + "|-";
        // A value that is not an array is ignored as if no list had been given, while an empty
        // array counts as a list and gets the agent tools by name.
        QTest::newRow("a string: all") << R"({"task":"T","tools":"web_search"})" << "T|all|-";
        // A fraction is cut off and not rounded: 7.9 gives 7.
        QTest::newRow("steps truncated") << R"({"task":"T","max_steps":7.9})" << "T|all|7";
        // The tool sets no upper bound of its own, so 500 reaches the spawn unchanged.
        QTest::newRow("steps passed on") << R"({"task":"T","max_steps":500})" << "T|all|500";
        QTest::newRow("null steps") << R"({"task":"T","max_steps":null})" << "T|all|-";
    }
    void requests()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, request);
        const ToolResult result = call(arguments);
        // The prefix decides what a row expects: either this exact error and no spawn at all, or
        // one request that matches the description.
        if (request.startsWith(QStringLiteral("Error: "))) {
            QCOMPARE(result.content, request);
            QVERIFY(rec->requests.isEmpty());
            return;
        }
        QCOMPARE(rec->requests.size(), 1);
        const AgentRequest &r = rec->requests.first();
        QCOMPARE(describe(r), request);
        QCOMPARE(r.profileId, QStringLiteral("p1"));
        QCOMPARE(r.projectRoot, QStringLiteral("/proj"));
        QCOMPARE(r.parentConversationId, QStringLiteral("chat"));
        QCOMPARE(r.parentMessageId, QStringLiteral("msg"));
        QCOMPARE(r.toolCallId, QStringLiteral("call_9"));
        // The tool leaves the model unset, so the choice is made by whoever receives the request.
        QCOMPARE(r.model, std::nullopt);
    }

    // The text "5" is not converted to a number. The call fails before anything is spawned,
    // whereas a null counts as no value.
    void stepsOfAnotherTypeFailTheCall()
    {
        const ToolResult result = call(QStringLiteral("{\"task\":\"T\",\"max_steps\":\"5\"}"));
        QVERIFY(result.isError);
        QVERIFY(rec->requests.isEmpty());
    }

    void outcomes_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("error");
        QTest::newRow("done") << "done" << "R" << "Agent report:\nR" << false;
        // The heading and its newline are there even when the runner gave no text, so the result
        // ends after the line break.
        QTest::newRow("failed in the runner") << "failed" << "" << "Agent failed.\n" << true;
        // A cancelled agent has its own heading but is not flagged as an error; only the failed
        // status is.
        QTest::newRow("cancelled while queued") << "cancelled" << "Agent cancelled." << "Agent was cancelled.\nAgent cancelled." << false;
        QTest::newRow("no profile") << "failed" << "Agent failed: no connection profile."
                                    << "Agent failed.\nAgent failed: no connection profile." << true;
    }
    void outcomes()
    {
        QFETCH(QString, status);
        QFETCH(QString, result);
        QFETCH(QString, text);
        QFETCH(bool, error);
        // The sources are the same for every status, which shows below that they are passed on for
        // failed and cancelled agents too.
        rec->answer = AgentOutcome{fromWord<AgentStatus>(status), result, {QStringLiteral("https://s.example/1")}};
        const ToolResult out = call(QStringLiteral("{\"task\":\"T\"}"));
        QCOMPARE(out.content, text);
        QCOMPARE(out.isError, error);
        QCOMPARE(out.sources, QStringList({"https://s.example/1"}));
        QVERIFY(!out.meta.truncated && !out.meta.cancelled && !out.meta.timedOut);
    }

    void chatDelegatesToAnAgentEndToEnd()
    {
        ChatFixture chat;
        // Approval is automatic here, since nobody is present to confirm the tool call and the
        // chat would wait.
        chat.setSetting(QStringLiteral("tools.approval"), QStringLiteral("auto"));
        const QString arguments = QStringLiteral("{\"task\":\"Research X\",\"tools\":[\"notes_read\",\"write_file\"]}");
        // Chat and agent share one queue of replies. The chat sends its next request only after
        // the agent has finished, so the order is fixed: the chat asks for an agent, the agent
        // reports, the chat sums up.
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_s"), QStringLiteral("spawn_agent"), arguments),
             ChatFixture::finish("tool_calls")}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("Agent findings")), ChatFixture::finish()}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("Summary")), ChatFixture::finish()}));
        chat.send(QStringLiteral("look into X"));
        // The four rows are the user's message, the reply with the call, the tool result and the
        // summary. The status is checked too because the last row is there before its text is
        // complete.
        QVERIFY(QTest::qWaitFor([&] { return chat.messages().size() == 4 && chat.messages().last().status == MessageStatus::Complete; }, 20000));

        const QList<Message> rows = chat.messages();
        const Message &tool = rows[2];
        QCOMPARE(tool.role, MessageRole::Tool);
        QCOMPARE(tool.content, QStringLiteral("Agent report:\nAgent findings"));
        QCOMPARE(tool.status, MessageStatus::Complete);
        const auto run = waitTask(chat.db()->getAgentRunByToolCall(QStringLiteral("call_s")));
        QVERIFY(run);
        QCOMPARE(run->parentConversationId, chat.conversationId);
        QCOMPARE(run->parentMessageId, rows[1].id);
        // The run stores the list as filtered, without the write_file that the model asked for.
        QCOMPARE(run->toolsJson, QStringLiteral("[\"notes_read\"]"));
        QCOMPARE(run->status, AgentStatus::Done);

        const QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 3);
        // The tool names offered in a request, empty when it has no tools field.
        const auto names = [](const Json &body) {
            QStringList out;
            for (const Json &t : body.value("tools", Json::array()))
                out << QString::fromStdString(t["function"]["name"].get<std::string>());
            return out;
        };
        // The chat itself is offered both tools, so their absence from the agent's requests is due
        // to the agent's own set.
        QVERIFY(names(bodies[0]).contains(QStringLiteral("spawn_agent")));
        QVERIFY(names(bodies[0]).contains(QStringLiteral("create_file")));
        QCOMPARE(names(bodies[1]), QStringList({"notes_read"}));

        // With no list the agent gets its whole set, still without spawn_agent or create_file.
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_t"), QStringLiteral("spawn_agent"), QStringLiteral("{\"task\":\"Y\"}")),
             ChatFixture::finish("tool_calls")}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("Y found")), ChatFixture::finish()}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("ok")), ChatFixture::finish()}));
        chat.send(QStringLiteral("and Y"));
        // The second turn adds three requests in the same order as the first, at indexes 3 to 5,
        // so index 4 is the agent's.
        QVERIFY(QTest::qWaitFor([&] { return chat.chatBodies().size() == 6; }, 20000));
        const QStringList agentTools = names(chat.chatBodies()[4]);
        QVERIFY(!agentTools.isEmpty());
        QVERIFY(!agentTools.contains(QStringLiteral("spawn_agent")));
        QVERIFY(!agentTools.contains(QStringLiteral("create_file")));
        // The sixth request only starts the last reply. Waiting for its text lets the turn end
        // before the fixture is torn down.
        QVERIFY(QTest::qWaitFor([&] { return chat.messages().last().content == QLatin1String("ok"); }, 20000));
    }
};

QTEST_GUILESS_MAIN(TestSpawnAgentTool)
#include "tst_spawn_agent_tool_service.moc"
