/*
 * Runs the chat client against a fake server on the local machine and checks both directions: the
 * exact bytes, headers and paths it sends, and what it makes of model lists, redirects and
 * streams. Most tests set up a server, build a client on its base URL, wait for the coroutine to
 * finish and then read the requests the server recorded. Model list parsing is also tested without
 * a server. The last two tests destroy a stream early and wait for the server to see the
 * connection close.
 */
#include "core/client/connection_errors.h"
#include "core/client/openai_client.h"
#include "fake_model_server.h"
#include "stream_collect.h"
#include "wait_for.h"

#include <QCoro/QCoroTask>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

// Needed so that the enum can be a column type in the QTest data tables.
Q_DECLARE_METATYPE(kv::ServerType)

namespace {

// Starts a stream without reading from it. It takes a pointer because the caller keeps ownership
// and destroys the stream while this coroutine is still suspended in begin(); nothing may touch
// the stream after that await.
QCoro::Task<> beginOnly(QCoro::AsyncGenerator<ChatDelta> *stream)
{
    co_await stream->begin();
}

} // namespace

class TestOpenAiClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The body the server receives, byte for byte, per server type and reasoning choice.
    void requestBody_data()
    {
        QTest::addColumn<ServerType>("type");
        QTest::addColumn<QVariant>("thinking");
        QTest::addColumn<QString>("effort");
        QTest::addColumn<QByteArray>("tail");
        // Three states are needed: an invalid QVariant means the request leaves thinking unset,
        // which is not the same as false. In the effort column an empty text means unset.
        const QVariant off(false), none, on(true);
        // Each tail is what follows the common part of the body, including the closing brace. For
        // this server type, thinking off and effort "none" end up as the same field.
        QTest::newRow("ostrel effort none") << ServerType::ostrel << none << "none" << QByteArray(R"(,"reasoning_effort":"none"})");
        QTest::newRow("ostrel thinking off") << ServerType::ostrel << off << "" << QByteArray(R"(,"reasoning_effort":"none"})");
        QTest::newRow("ostrel effort high") << ServerType::ostrel << none << "high" << QByteArray(R"(,"reasoning_effort":"high"})");
        QTest::newRow("llamaCpp thinking off") << ServerType::llamaCpp << off << ""
                                               << QByteArray(R"(,"chat_template_kwargs":{"enable_thinking":false}})");
        // An effort other than "none" wins over thinking off: the request says false, yet
        // enable_thinking goes out as true.
        QTest::newRow("llamaCpp effort medium")
            << ServerType::llamaCpp << off << "medium"
            << QByteArray(R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"medium"})");
        QTest::newRow("ollama effort high") << ServerType::ollama << none << "high"
                                            << QByteArray(R"(,"think":true,"reasoning_effort":"high"})");
        QTest::newRow("ollama thinking off") << ServerType::ollama << off << "" << QByteArray(R"(,"think":false})");
        // With this type there is no field for switching thinking off, so the choice is dropped
        // and the body just closes. An effort level is still sent, as the next row shows.
        QTest::newRow("openAi thinking off") << ServerType::openAi << off << "" << QByteArray("}");
        QTest::newRow("openAi effort low") << ServerType::openAi << none << "low" << QByteArray(R"(,"reasoning_effort":"low"})");
        // While the server type is undecided, no reasoning field goes out, not even for an
        // explicit "none".
        QTest::newRow("auto effort none") << ServerType::auto_ << none << "none" << QByteArray("}");
        // Thinking on without an effort adds nothing, so the server's own default applies.
        QTest::newRow("llamaCpp thinking on") << ServerType::llamaCpp << on << "" << QByteArray("}");
        QTest::newRow("ollama no choice") << ServerType::ollama << none << "" << QByteArray("}");
    }

    void requestBody()
    {
        QFETCH(ServerType, type);
        QFETCH(QVariant, thinking);
        QFETCH(QString, effort);
        QFETCH(QByteArray, tail);
        FakeModelServer server(FakeModelServer::Persona::openAi);
        ChatRequest request = simpleRequest();
        // The optional fields are set only when the row has a value, so that the unset case really
        // reaches the client as unset.
        if (thinking.isValid())
            request.thinking = thinking.toBool();
        if (!effort.isEmpty())
            request.reasoningEffort = effort;
        // An empty tool list must behave like no list: the expected body has no "tools" key.
        request.tools = std::vector<Json>{};
        const Collected got = kv::test::waitFor(collectStream(OpenAiClient(QString(), server.baseUrl(), type), request));
        QVERIFY(!got.error);
        QCOMPARE(got.content(), QStringLiteral("Hello there"));
        const RecordedRequest sent = server.chatRequests().value(0);
        // Comparing bytes instead of parsed JSON also pins the key order, so a change that merely
        // reorders the fields fails here.
        QCOMPARE(sent.body, QByteArray(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                                       R"("stream_options":{"include_usage":true})") + tail);
        QCOMPARE(sent.header("Accept"), QByteArray("text/event-stream"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
        // The key is passed as a null QString, not as std::nullopt, and must still produce no
        // Authorization header.
        QVERIFY(!sent.hasHeader("Authorization"));
    }

    void fullRequestKeyOrder()
    {
        FakeModelServer server(FakeModelServer::Persona::llamaCpp);
        // The model is left unset, and the expected body accordingly has no "model" key.
        ChatRequest request;
        request.temperature = 0.2;
        request.maxTokens = 600;
        request.reasoningEffort = QStringLiteral("low");
        request.tools = std::vector<Json>{Json{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
        // When parts are present they become the content, and the plain text "ignored" must not
        // show up in the body.
        ChatMessageInput withParts{QStringLiteral("user"), QStringLiteral("ignored")};
        withParts.parts = std::vector<Json>{Json{{"type", "text"}, {"text", "look"}}};
        // A message without content is sent with "content":"" and not with null or a missing key,
        // here next to its tool calls.
        ChatMessageInput assistant{QStringLiteral("assistant"), std::nullopt};
        assistant.toolCalls = std::vector<Json>{
            Json{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}};
        ChatMessageInput tool{QStringLiteral("tool"), QStringLiteral("ok")};
        tool.toolCallId = QStringLiteral("c1");
        tool.name = QStringLiteral("read_file");
        // An empty parts list counts as no parts, so this too ends as an empty string and not as
        // an empty array.
        ChatMessageInput emptyParts{QStringLiteral("user"), std::nullopt};
        emptyParts.parts = std::vector<Json>{};
        request.messages = {withParts, assistant, tool, emptyParts};
        const Collected got =
            kv::test::waitFor(collectStream(OpenAiClient(QStringLiteral("k-1"), server.baseUrl(), ServerType::llamaCpp), request));
        QVERIFY(!got.error);
        const RecordedRequest sent = server.chatRequests().value(0);
        // The order under test is messages, stream flags, sampling values, tools, then the
        // reasoning fields. Within a message it is role, content, then tool_calls, or tool_call_id
        // followed by name. Setting only the effort "low" also brings in enable_thinking true for
        // this server type.
        QCOMPARE(sent.body,
                 QByteArray(R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"}]},)"
                            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]},)"
                            R"({"role":"tool","content":"ok","tool_call_id":"c1","name":"read_file"},{"role":"user","content":""}],)"
                            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.2,"max_tokens":600,)"
                            R"("tools":[{"type":"function","function":{"name":"read_file"}}],)"
                            R"("chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"low"})"));
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer k-1"));
    }

    void basePaths_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("expected");
        // Trailing slashes on the base are dropped before /v1/chat/completions is added, so no
        // double slash appears and a base of slashes alone acts like an empty one.
        QTest::newRow("slashes only") << "///" << "/v1/chat/completions";
        QTest::newRow("empty") << "" << "/v1/chat/completions";
        QTest::newRow("prefix") << "/proxy/llm" << "/proxy/llm/v1/chat/completions";
        QTest::newRow("prefix with slash") << "/proxy/llm/" << "/proxy/llm/v1/chat/completions";
    }

    void basePaths()
    {
        QFETCH(QString, basePath);
        QFETCH(QString, expected);
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // Answers a POST to whatever path with an empty stream, so a wrongly joined path shows up
        // in the comparison below and not as a failed request.
        server.http().on(QStringLiteral("POST"), QStringLiteral("*")).reply(FakeModelServer::stream({}));
        QUrl base = server.baseUrl();
        base.setPath(basePath);
        const Collected got = kv::test::waitFor(collectStream(OpenAiClient(std::nullopt, base, ServerType::openAi), simpleRequest()));
        QVERIFY(!got.error);
        QCOMPARE(server.http().lastRequest().path, expected);
    }

    void getSendsCommonHeaders()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const OpenAiClient client(QStringLiteral("secret"), server.baseUrl(), ServerType::openAi);
        // get() joins the path to the base with a slash and adds no /v1. An error status comes
        // back as an ordinary response here, whereas listModels() throws for one.
        const HttpResponse r = kv::test::waitFor(client.get(QStringLiteral("nothing-here")));
        QCOMPARE(r.statusCode, 404);
        QVERIFY(r.text().contains(QLatin1String("no route")));
        const RecordedRequest sent = server.http().lastRequest();
        QCOMPARE(sent.path, QStringLiteral("/nothing-here"));
        QCOMPARE(sent.header("Accept"), QByteArray("application/json"));
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer secret"));
    }

    // Qt would follow a redirect and carry the key along; we never follow one.
    void redirectIsNotFollowed()
    {
        FakeHttpServer elsewhere;
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // Points the redirect at a second server, so that a followed request would be recorded
        // there.
        server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models"))
            .reply(FakeReply::bytes(302, "").header("Location", elsewhere.url(QStringLiteral("/v1/models")).toEncoded()));
        const OpenAiClient client(QStringLiteral("secret"), server.baseUrl(), ServerType::openAi);
        try {
            (void)kv::test::waitFor(client.listModels());
            QFAIL("a redirect must fail");
        } catch (const ConnectionException &e) {
            // The 302 is reported as a plain HTTP error that carries its status code.
            QCOMPARE(e.kind(), ConnectionErrorKind::http);
            QCOMPARE(e.statusCode(), 302);
        }
        // The reply ended with the 302 itself, so it was not followed; a request that had gone
        // out anyway is logged before the marker.
        QVERIFY(elsewhere.settle());
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    void modelLists_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QList<qint64>>("contexts"); // -1 for none
        // An entry's "name" serves as the id when there is no "id".
        QTest::newRow("models with name only") << QByteArray(R"({"models":[{"name":"a"}]})") << QStringList{"a"} << QList<qint64>{-1};
        // The list may also be the top-level value. The second entry has no usable id and 7 is not
        // an object, so both are skipped; "model" works as an id, and max_model_len gives the
        // context length.
        QTest::newRow("bare list, entries without id left out")
            << QByteArray(R"([{"id":"x","context_length":4096},{"owned_by":"y"},7,{"model":"z","max_model_len":2048}])")
            << QStringList{"x", "z"} << QList<qint64>{4096, 2048};
        // A context of 0 means unknown, so the training size 8192 is used; a positive n_ctx is
        // taken as it is.
        QTest::newRow("meta n_ctx 0 falls to n_ctx_train")
            << QByteArray(R"({"data":[{"id":"a","meta":{"n_ctx":0,"n_ctx_train":8192}},{"id":"b","meta":{"n_ctx":4096}}]})")
            << QStringList{"a", "b"} << QList<qint64>{8192, 4096};
        // The first context key that is present decides. Its value "8k" is not a number, so the
        // result is none, and the 100 after it is not tried.
        QTest::newRow("context as a string gives none, without looking further")
            << QByteArray(R"({"data":[{"id":"a","context_length":"8k","max_model_len":100}]})") << QStringList{"a"}
            << QList<qint64>{-1};
        // A null "data" counts as missing. The context may be written as a floating-point number:
        // 1.9e3 is read as 1900.
        QTest::newRow("data null falls to models") << QByteArray(R"({"data":null,"models":[{"id":"m","context_length":1.9e3}]})")
                                                   << QStringList{"m"} << QList<qint64>{1900};
        // Valid JSON of an unexpected shape gives an empty list instead of an error.
        QTest::newRow("neither") << QByteArray(R"({"object":"list"})") << QStringList{} << QList<qint64>{};
        QTest::newRow("scalar") << QByteArray("42") << QStringList{} << QList<qint64>{};
    }

    void modelLists()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, ids);
        QFETCH(QList<qint64>, contexts);
        const QList<ModelInfo> models = OpenAiClient::parseModels(body);
        QStringList gotIds;
        QList<qint64> gotContexts;
        // Ids and contexts go into parallel lists, so a mismatch in either is reported by itself;
        // -1 stands for a missing context, as in the table.
        for (const ModelInfo &m : models) {
            gotIds.append(m.id);
            gotContexts.append(m.contextLength.value_or(-1));
        }
        QCOMPARE(gotIds, ids);
        QCOMPARE(gotContexts, contexts);
    }

    void modelCapabilities()
    {
        FakeModelServer server(FakeModelServer::Persona::ostrel);
        const QList<ModelInfo> models =
            kv::test::waitFor(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::ostrel).listModels());
        // A failed QCOMPARE leaves the test here, which keeps models[0] below from reading an
        // empty list.
        QCOMPARE(models.size(), 1);
        QCOMPARE(models[0].ownedBy, QStringLiteral("ostrel"));
        QVERIFY(models[0].acceptsImages());
        QVERIFY(!models[0].acceptsPdf());
        QVERIFY(models[0].raw["object"] == "model");
    }

    void droppingTheStreamBeforeTheHeadAbortsTheRequest()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        server.replyChat(FakeReply::never());
        // Held by pointer so that the test can choose the moment of destruction. The client is a
        // temporary that is gone after this statement, so the stream has to work without it.
        auto stream = std::make_unique<QCoro::AsyncGenerator<ChatDelta>>(
            OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi).streamChat(simpleRequest()));
        QVERIFY(server.http().settle());
        QCOMPARE(server.http().requestCount(), 0); // lazy: nothing sent before the first await
        // A QCoro task starts at once and runs to its first suspension, so this call sends the
        // request. The task is kept in a variable while it waits for a reply that never comes.
        auto waiting = beginOnly(stream.get());
        QVERIFY(server.http().waitForRequests(1));
        // Destroying the generator is the only cancel signal; the server must then see the
        // connection close.
        stream.reset();
        QVERIFY(server.http().waitForClientDisconnects(1));
    }

    void droppingTheStreamMidwayAbortsTheRequest()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // One chunk is sent and the connection is then held open, so a disconnect can only come
        // from the client's side and not from a finished reply.
        server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("a"))).hold());
        // The client is taken by value so that it lives in the coroutine frame. The text is copied
        // into the result before the local stream is destroyed on return, and that destruction is
        // what aborts the request.
        const auto firstThenDrop = [](OpenAiClient client) -> QCoro::Task<QString> {
            auto stream = client.streamChat(simpleRequest());
            auto it = co_await stream.begin();
            co_return (*it).content.value_or(QString());
        };
        QCOMPARE(kv::test::waitFor(firstThenDrop(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi))),
                 QStringLiteral("a"));
        QVERIFY(server.http().waitForClientDisconnects(1));
    }
};

// Supplies a main() with a QCoreApplication, whose event loop the network calls need, and without
// any GUI.
QTEST_GUILESS_MAIN(TestOpenAiClient)
#include "tst_openai_client.moc"
