// Streaming a 20 MB chat completion from the fake server over loopback: through streamChat and
// the event decoder, beside reading the same response from a socket with no decoding at all.
// The ratio (client / raw) is printed at the end; both runs share the in-process fake server.
#include "core/client/openai_client.h"
#include "core/client/wire_json.h"
#include "fake_model_server.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QEventLoop>

#include <benchmark/benchmark.h>

using namespace kv;
using namespace kv::test;

namespace {

constexpr qsizetype kTarget = 20 * 1024 * 1024;
// A 20 MiB body cut at this size gives 1,281 pieces, the last one short.
constexpr qsizetype kWriteSize = 16 * 1024; // what a server hands the socket at a time

// Holds the server with its canned reply, plus the body's size and event count that the decoded
// run reports. All the work is in the constructor, so the body is built once and not inside a
// timed loop.
struct Fixture {
    FakeModelServer server{FakeModelServer::Persona::openAi};
    qsizetype bodyBytes = 0;
    int events = 0;

    Fixture()
    {
        // Typical chunks: a few words of content each, as servers send them.
        const QString words = QStringLiteral("The quick brown fox jumps over the lazy dog, ");
        QByteArray body;
        // The size is checked before each append, so the body ends at or just past kTarget and
        // always on a whole event.
        while (body.size() < kTarget) {
            body += "data: " + wire::dump(FakeModelServer::contentChunk(words)) + "\n\n";
            ++events;
        }
        // The end marker counts towards bodyBytes but not towards events.
        body += "data: [DONE]\n\n";
        bodyBytes = body.size();
        FakeReply reply = FakeReply::stream();
        // Cuts fall at fixed byte offsets, not at event ends, so an event can be split across two
        // pieces. mid() shortens the last piece to what is left.
        for (qsizetype i = 0; i < body.size(); i += kWriteSize)
            reply.chunk(body.mid(i, kWriteSize));
        server.setChatReply(reply);
    }
};

Fixture &fixture()
{
    // Built on the first call, which comes from a benchmark body, after main has created the
    // application object. Both benchmarks then use the same server.
    static Fixture f;
    return f;
}

// Both hold a running sum of seconds during the loops, then the mean per iteration once divided.
// Zero in g_rawSeconds means the raw benchmark has not run.
double g_rawSeconds = 0;
double g_clientSeconds = 0;

// The client is taken by value so that the coroutine frame owns its copy across every suspension.
QCoro::Task<qint64> streamAll(OpenAiClient client)
{
    ChatRequest request;
    request.messages = {ChatMessageInput{QStringLiteral("user"), QStringLiteral("go")}};
    qint64 chars = 0;
    auto stream = client.streamChat(request);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
        chars += (*it).content ? (*it).content->size() : 0;
    co_return chars;
}

void BM_RawSocketRead(benchmark::State &state)
{
    Fixture &f = fixture();
    // Content-Length matches the two bytes of the {} body. Connection: close matters because the
    // read loop ends only when the socket disconnects.
    const QByteArray request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    qint64 total = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, f.server.http().port());
        // The socket is still connecting here; Qt buffers the request and sends it once the
        // connection is up.
        socket.write(request);
        qint64 received = 0;
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll().size(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        loop.exec();
        // Picks up bytes still buffered when the loop quit.
        received += socket.readAll().size();
        // Counts everything read from the socket, response headers included, whereas the decoded
        // run reports bodyBytes per iteration.
        total += received;
        g_rawSeconds += t.nsecsElapsed() / 1e9;
    }
    g_rawSeconds /= double(state.iterations());
    state.SetBytesProcessed(total);
}

void BM_StreamChatDecoded(benchmark::State &state)
{
    Fixture &f = fixture();
    const OpenAiClient client(std::nullopt, f.server.baseUrl(), ServerType::openAi);
    qint64 chars = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        // waitFor runs an event loop until the coroutine finishes. chars is overwritten each time,
        // so the counter shows one response, not a sum.
        chars = QCoro::waitFor(streamAll(client));
        g_clientSeconds += t.nsecsElapsed() / 1e9;
    }
    g_clientSeconds /= double(state.iterations());
    state.SetBytesProcessed(qint64(f.bodyBytes) * state.iterations());
    state.counters["events"] = f.events;
    state.counters["content_chars"] = double(chars);
}

BENCHMARK(BM_RawSocketRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamChatDecoded)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The guard avoids dividing by zero when a filter leaves out the raw benchmark. Sizes print in
    // decimal megabytes, so 20 MiB shows as about 21.0 MB.
    if (g_rawSeconds > 0)
        std::printf("streamChat + decoding / raw socket read: %.2fx (%.1f ms vs %.1f ms for %.1f MB)\n",
                    g_clientSeconds / g_rawSeconds, g_clientSeconds * 1000, g_rawSeconds * 1000,
                    double(fixture().bodyBytes) / 1e6);
    return 0;
}
