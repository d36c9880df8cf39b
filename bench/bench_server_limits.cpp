// A companion server that sends far too much: a 300 MB status answer and a 50 MB single event,
// from the fake control server over TLS on loopback. The fake runs on its own thread so it writes
// as fast as a real server would while the client reads on this one.
// Counters per run: seconds until the size failure, the peak resident memory of the process
// (VmHWM, reset before each run) and the longest stall of this thread's event loop.
#include "companion/server_control_client.h"
#include "fake_companion_server.h"
#include "test_ca.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace kv;
using namespace kv::test;

namespace {

constexpr qint64 kStatusBytes = 300LL * 1024 * 1024;
constexpr qint64 kEventBytes = 50LL * 1024 * 1024;

// The fake control server, living on a thread of its own.
class ServerThread {
public:
    ServerThread()
    {
        (void)TestCa::instance(); // certificates are made once, here
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                m_fake = std::make_unique<FakeCompanionServer>();
                m_fake->http()
                    .on(QStringLiteral("GET"), QStringLiteral("/status"))
                    .reply(FakeReply::unframed(200, "application/json").raw("{\"uptime\": \"").flood("x", kStatusBytes));
                m_fake->http()
                    .on(QStringLiteral("POST"), QStringLiteral("/update"))
                    .reply(FakeReply::stream().event(nlohmann::ordered_json{{"line", "downloading"}}).chunk("data: {\"line\": \"").flood("y", kEventBytes));
                m_url = QUrl(m_fake->controlUrl());
                m_token = m_fake->token();
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(m_context, [this] { m_fake.reset(); delete m_context; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    [[nodiscard]] ServerControlClient client() const
    {
        ServerControlOptions options;
        options.ssl = TestCa::instance().clientConfiguration();
        return ServerControlClient(m_url, m_token, options);
    }

private:
    QThread m_thread;
    QObject *m_context = nullptr;
    std::unique_ptr<FakeCompanionServer> m_fake;
    QUrl m_url;
    QString m_token;
};

ServerThread &server()
{
    static ServerThread s;
    return s;
}

qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Peak RSS starts again from the current RSS (Linux 4.0 and later).
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The longest gap between turns of this thread's event loop, seen by a 1 ms timer.
class StallWatch {
public:
    StallWatch()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    [[nodiscard]] double longestMs() const { return double(m_longest) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

QCoro::Task<QString> failureOfStatus(ServerControlClient client)
{
    try {
        (void)co_await client.status();
    } catch (const ServerControlException &e) {
        co_return e.message();
    }
    co_return QStringLiteral("no failure");
}

QCoro::Task<QString> failureOfStream(ServerControlClient client)
{
    try {
        auto stream = client.update();
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        }
    } catch (const ServerControlException &e) {
        co_return e.message();
    }
    co_return QStringLiteral("no failure");
}

template <class Run>
void measure(benchmark::State &state, const char *what, Run run)
{
    const ServerControlClient client = server().client();
    const QString expected = tooLargeText(client.options().maxAnswerBytes);
    (void)waitTask(failureOfStatus(client)); // connection and TLS session up
    double seconds = 0, peakMb = 0, growthMb = 0, stallMs = 0;
    for (auto _ : state) {
        QCoreApplication::processEvents();
        resetPeak();
        const qint64 before = statusKb("VmRSS:");
        StallWatch stalls;
        QElapsedTimer t;
        t.start();
        const QString failure = waitTask(run(client));
        const double s = t.nsecsElapsed() / 1e9;
        if (failure != expected) {
            state.SkipWithError(qPrintable(QStringLiteral("unexpected: ") + failure));
            return;
        }
        const qint64 peak = statusKb("VmHWM:");
        seconds = std::max(seconds, s);
        peakMb = std::max(peakMb, peak / 1024.0);
        growthMb = std::max(growthMb, (peak - before) / 1024.0);
        stallMs = std::max(stallMs, stalls.longestMs());
    }
    // The worst run of each figure.
    state.counters["s_to_error"] = seconds;
    state.counters["peak_rss_MB"] = peakMb;
    state.counters["rss_growth_MB"] = growthMb;
    state.counters["max_stall_ms"] = stallMs;
    std::printf("%s: error after %.3f s (target < 1 s), peak RSS %.1f MB (target < 150 MB, +%.1f MB during the run), "
                "longest event-loop stall %.1f ms\n",
                what, seconds, peakMb, growthMb, stallMs);
}

void BM_StatusAnswerOf300MB(benchmark::State &state)
{
    measure(state, "300 MB status answer", [](ServerControlClient c) { return failureOfStatus(std::move(c)); });
}

void BM_SingleEventOf50MB(benchmark::State &state)
{
    measure(state, "50 MB single event", [](ServerControlClient c) { return failureOfStream(std::move(c)); });
}

BENCHMARK(BM_StatusAnswerOf300MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SingleEventOf50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
