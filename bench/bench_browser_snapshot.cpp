// browser_snapshot of a page on 127.0.0.1: the first call starts node and Chromium, later calls reuse
// both. Reports the cold call beside the median of ten warm ones; the warm median should stay at or
// under a third of the cold call.
#include "fake_http_server.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/browser/browser_snapshot_tool.h"
#include "wait_task.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

using namespace kv;

namespace {

// Starts a browser sidecar in a temporary folder, serves one static page from a local server and
// times eleven runs of the snapshot tool against it. The runs share one sidecar, so the first pays
// for starting what the later ones find running. The figures leave as counters, with the cold call
// as the benchmark's own time.
const QByteArray kPage = "<!doctype html><html><head><title>Dashboard</title><link rel=\"icon\" href=\"data:,\"></head>"
                         "<body><h1>Orders</h1><ul><li>one</li><li>two</li><li>three</li></ul>"
                         "<script>console.warn('slow query')</script></body></html>";

void BM_BrowserSnapshotColdAndWarm(benchmark::State &state)
{
    // Declared first so that it is destroyed last: the sidecar's folder and the logs lie inside
    // it.
    QTemporaryDir data;
    const QString logs = data.path() + QStringLiteral("/logs");
    BrowserSidecar sidecar(data.path() + QStringLiteral("/sidecar"));
    sidecar.setScreenshotRoot(logs);
    // Installing happens before the first snapshot, so its cost is not part of the cold figure.
    if (!kv::test::waitTask(sidecar.install([](const QString &) {}))) {
        state.SkipWithError("the sidecar could not be installed");
        return;
    }
    kv::test::FakeHttpServer site;
    site.on("GET", "/").reply(kv::test::FakeReply::bytes(200, kPage, "text/html"));
    BrowserSnapshotTool tool(&sidecar, [logs](QString id) -> QCoro::Task<QString> { co_return logs + "/" + id; });
    const ToolArgs args{{"url", site.url("/").toString().toStdString()}};

    int call = 0;
    // Returns milliseconds, or -1 for a failed call, which no real duration can equal. The call
    // ids run from call1 to call11.
    const auto snapshot = [&]() -> double {
        ToolContext context;
        context.conversationId = QStringLiteral("bench");
        context.callId = QStringLiteral("call%1").arg(++call);
        QElapsedTimer clock;
        clock.start();
        const ToolResult result = kv::test::waitTask(tool.execute(args, context));
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        return result.isError ? -1.0 : ms;
    };

    for (auto _ : state) {
        const double cold = snapshot();
        std::vector<double> warm;
        for (int i = 0; i < 10; ++i)
            warm.push_back(snapshot());
        // Checked before sorting, as a single -1 would pull the median down. Leaving with break
        // still reaches the stop() below.
        if (cold < 0 || std::any_of(warm.begin(), warm.end(), [](double ms) { return ms < 0; })) {
            state.SkipWithError("a snapshot failed");
            break;
        }
        std::sort(warm.begin(), warm.end());
        // Ten sorted values have no middle one, so the fifth and sixth are averaged: 80 and 90
        // give 85.
        const double median = (warm[4] + warm[5]) / 2.0;
        state.SetIterationTime(cold / 1000.0);
        state.counters["cold_ms"] = cold;
        state.counters["warm_median_ms"] = median;
        state.counters["warm_over_cold"] = median / cold;
        state.counters["target_max"] = 1.0 / 3.0;
    }
    kv::test::waitTask(sidecar.stop());
}

// One iteration only: in a second, the sidecar would still be running and the "cold" call would be
// a warm one.
BENCHMARK(BM_BrowserSnapshotColdAndWarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
