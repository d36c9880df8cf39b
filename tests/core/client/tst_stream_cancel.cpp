// Cancelling a chat stream from outside: a stalled server must not hold its consumer.
#include "stream_collect.h"
#include "core/client/stream_cancel.h"
#include "fake_model_server.h"
#include "wait_for.h"
#include "drain_events.h"

#include <QTest>
#include <QTimer>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;

namespace {

struct Drained {
    QString content;
    int items = 0;
    std::optional<QString> error;
};

QCoro::Task<Drained> drain(QCoro::AsyncGenerator<ChatDelta> stream)
{
    Drained out;
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            ++out.items;
            out.content += (*it).content.value_or(QString());
        }
    } catch (const ConnectionException &e) {
        out.error = e.message();
    }
    co_return out;
}

// Cancels the token after ms, from the event loop.
void cancelAfter(const CancellationTokenPtr &token, int ms)
{
    QTimer::singleShot(ms, [token] { token->cancel(); });
}

} // namespace

class TestStreamCancel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Where the server stalls: after some text, or before it has sent its head.
    void cancelEndsAStalledStream_data()
    {
        QTest::addColumn<bool>("headSent");
        QTest::addColumn<QString>("content");
        QTest::newRow("mid-body") << true << QStringLiteral("partial ");
        QTest::newRow("before head") << false << QString();
    }

    void cancelEndsAStalledStream()
    {
        QFETCH(bool, headSent);
        QFETCH(QString, content);
        FakeModelServer server(FakeModelServer::Persona::openAi);
        if (headSent)
            server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("partial "))).hold());
        else
            server.replyChat(FakeReply::never());
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::openAi, 20s);
        auto token = CancellationToken::create();
        cancelAfter(token, 300);
        const Drained out = kv::test::waitFor(drain(cancelWith(client.streamChat(simpleRequest()), token)));
        QCOMPARE(out.content, content);
        QVERIFY(!out.error);
        // The request itself is gone, not left running in the background.
        QVERIFY(server.http().waitForClientDisconnects(1));
        server.http().releaseAll();
    }

    void untouchedTokenPassesTheWholeStreamAndItsError()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::openAi);
        auto token = CancellationToken::create();
        const Drained whole = kv::test::waitFor(drain(cancelWith(client.streamChat(simpleRequest()), token)));
        QVERIFY(whole.items > 0);
        QVERIFY(!whole.error);

        server.replyChat(FakeReply::error(500, QStringLiteral("boom")));
        const Drained failed = kv::test::waitFor(drain(cancelWith(client.streamChat(simpleRequest()), token)));
        QVERIFY(failed.error && failed.error->contains(QStringLiteral("boom")));
    }

    // A token cancelled before the stream starts sends nothing at all.
    void cancelledBeforeStartSendsNothing()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::openAi);
        auto token = CancellationToken::create();
        token->cancel();
        const Drained out = kv::test::waitFor(drain(cancelWith(client.streamChat(simpleRequest()), token)));
        QCOMPARE(out.items, 0);
        QVERIFY(server.http().settle()); // a request sent before the marker is logged by now
        QCOMPARE(server.chatRequests().size(), 0);
    }

    // Dropping the stream after the token is gone, and cancelling after the stream is gone, are safe.
    void cancelAfterTheStreamEnded()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const OpenAiClient client(std::nullopt, server.baseUrl(), ServerType::openAi);
        auto token = CancellationToken::create();
        (void)kv::test::waitFor(drain(cancelWith(client.streamChat(simpleRequest()), token)));
        token->cancel();
        drainEvents(); // a listener left behind would wake freed memory here
    }
};

QTEST_GUILESS_MAIN(TestStreamCancel)
#include "tst_stream_cancel.moc"
