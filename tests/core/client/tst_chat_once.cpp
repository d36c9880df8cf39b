/*
 * Runs chat requests against a local fake model server and checks how a stream is gathered into
 * one reply, how a limit on the total time ends it, and how failures reach the caller. A test that
 * needs a particular answer scripts it on the server before the request starts, then waits for the
 * coroutine to finish. The two helper coroutines own the stream they are given: one reads it to
 * the end, the other leaves after the first piece. Waiting for the server to see a disconnect
 * shows that giving up also closes the request.
 */
#include "core/client/chat_once.h"
#include "fake_model_server.h"
#include "stream_collect.h"
#include "wait_for.h"
#include "drain_events.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The count is returned once the stream has ended; an exception from the stream passes through the
// awaits to the caller, which is how the timeout test sees it.
QCoro::Task<int> countUntilDone(QCoro::AsyncGenerator<ChatDelta> stream)
{
    int n = 0;
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
        ++n;
    co_return n;
}

// Needs a stream with at least one piece, as the first is read without a check for the end. The
// rest is never asked for: the stream is destroyed along with this coroutine, still unfinished.
QCoro::Task<QString> firstContent(QCoro::AsyncGenerator<ChatDelta> stream)
{
    auto it = co_await stream.begin();
    co_return (*it).content.value_or(QString());
}

} // namespace

class TestChatOnce : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void assemblesToolCalls()
    {
        FakeModelServer server(FakeModelServer::Persona::llamaCpp);
        // The fragments of two calls arrive mixed, index 1 before index 0. The name of call 0 is
        // joined from "re" and "ad" and its arguments from "{" and "}", while its id is not
        // joined: the later one replaces the first.
        server.replyChat(FakeModelServer::stream(
            {FakeModelServer::contentChunk(QStringLiteral("Let me ")),
             FakeModelServer::deltaChunk(Json{{"reasoning_content", "thinking"}}),
             FakeModelServer::toolCallChunk(1, QString(), QStringLiteral("write"), QStringLiteral("{\"a\":")),
             FakeModelServer::toolCallChunk(0, QStringLiteral("first-id"), QStringLiteral("re"), QStringLiteral("{")),
             FakeModelServer::toolCallChunk(0, QString(), QStringLiteral("ad"), QStringLiteral("}")),
             FakeModelServer::toolCallChunk(0, QStringLiteral("second-id"), QString(), QString()),
             FakeModelServer::toolCallChunk(1, QString(), QString(), QStringLiteral("1}")),
             FakeModelServer::contentChunk(QStringLiteral("look.")), FakeModelServer::usageChunk(10, 5)},
            5));
        const OneShotReply reply = kv::test::waitFor(
            chatOnce(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::llamaCpp), simpleRequest(), 5s));
        QCOMPARE(reply.text, QStringLiteral("Let me look."));
        QCOMPARE(reply.toolCalls.size(), 2);
        // The calls are ordered by index, not by arrival, so the one that started second comes
        // first.
        QCOMPARE(reply.toolCalls[0].id, QStringLiteral("second-id"));
        QCOMPARE(reply.toolCalls[0].name, QStringLiteral("read"));
        QCOMPARE(reply.toolCalls[0].arguments, QStringLiteral("{}"));
        // Call 1 was never given an id by the server, so a made-up one is expected in its place.
        QCOMPARE(reply.toolCalls[1].id, QStringLiteral("call_once_1"));
        QCOMPARE(reply.toolCalls[1].name, QStringLiteral("write"));
        QCOMPARE(reply.toolCalls[1].arguments, QStringLiteral("{\"a\":1}"));
    }

    void reasoningOnly()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        server.replyChat(FakeModelServer::stream({FakeModelServer::deltaChunk(Json{{"reasoning", "hmm"}})}));
        const OneShotReply reply = kv::test::waitFor(
            chatOnce(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest(), 5s));
        // Reasoning does not stand in for a missing answer: the reply is empty, and that is not an
        // error.
        QVERIFY(reply.text.isEmpty());
        QVERIFY(reply.toolCalls.isEmpty());
    }

    // The limit covers the whole stream, not the silence between pieces; the request is aborted.
    void limitCutsAStreamThatKeepsGoing()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        FakeReply endless = FakeReply::stream();
        // A hundred pieces 20 ms apart last about 2 s. Each gap is far below the 300 ms limit and
        // the total far above it, so a limit that restarted with each piece would not fire.
        for (int i = 0; i < 100; ++i)
            endless.event(FakeModelServer::contentChunk(QStringLiteral("x"))).pause(20);
        server.replyChat(endless);
        try {
            (void)kv::test::waitFor(chatOnce(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest(), 300ms));
            QFAIL("must time out");
        } catch (const TimeoutException &e) {
            // The message counts whole minutes, so 300 ms reads as 0, while the exception keeps
            // the exact duration.
            QCOMPARE(e.message(), QStringLiteral("The server did not finish in 0 minutes."));
            QCOMPARE(e.duration(), 300ms);
        }
        QVERIFY(server.http().waitForClientDisconnects(1));
    }

    void errorsPassUnchanged()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        server.replyChat(FakeReply::error(503, QStringLiteral("loading model")));
        try {
            (void)kv::test::waitFor(chatOnce(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest(), 5s));
            QFAIL("must fail");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.statusCode(), 503);
        }
    }

    void endAfterOwnMessage()
    {
        FakeModelServer server(FakeModelServer::Persona::ostrel);
        server.replyChat(FakeReply::never());
        // The client's own limit of 10 s is far above the 200 ms given to endAfter, so the error
        // must come from endAfter.
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::ostrel, 10s);
        const QString text = QStringLiteral("The summary request did not finish in 4 minutes; the server may have restarted.");
        try {
            (void)kv::test::waitFor(countUntilDone(endAfter(client.streamChat(simpleRequest()), 200ms, text)));
            QFAIL("must time out");
        } catch (const TimeoutException &e) {
            // The text is used word for word: it speaks of 4 minutes although the limit was 200
            // ms.
            QCOMPARE(e.message(), text);
        }
    }

    void endAfterPassesAWholeStream()
    {
        FakeModelServer server(FakeModelServer::Persona::ostrel);
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::ostrel);
        // Nothing is scripted here, so the persona's own reply is streamed; its four pieces must
        // pass with none added or lost.
        QCOMPARE(kv::test::waitFor(countUntilDone(endAfter(client.streamChat(simpleRequest()), 5s))), 4);
    }

    // Dropping the limited stream stops its timer: no late error, and the request is aborted.
    void droppingStopsTheTimer()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // The reply stays open after one piece, so a disconnect can come from the client alone.
        server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("a"))).hold());
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::openAi);
        QCOMPARE(kv::test::waitFor(firstContent(endAfter(client.streamChat(simpleRequest()), 150ms))), QStringLiteral("a"));
        QVERIFY(server.http().waitForClientDisconnects(1));
        passTimersDueWithin(150ms); // a live timer would have fired into freed memory by now
    }

    void defaultMessages()
    {
        QCOMPARE(defaultTimeoutMessage(120s), QStringLiteral("The server did not finish in 2 minutes."));
        // 90 s is one and a half minutes; the fraction is dropped, not rounded up to 2.
        QCOMPARE(defaultTimeoutMessage(90s), QStringLiteral("The server did not finish in 1 minutes."));
    }
};

QTEST_GUILESS_MAIN(TestChatOnce)
#include "tst_chat_once.moc"
