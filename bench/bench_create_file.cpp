// create_file on 2 MB of Markdown as a PDF and as a Word document: how long the build takes, and the longest
// pause of the event loop meanwhile (a 1 ms timer measures the gaps between its ticks). The build runs off the
// loop, so the pause should stay under 5 % of the build.
#include "core/state/attachment_service.h"
#include "tools/files/create_file_tool.h"
#include "wait_task.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

using namespace kv;

namespace {

// Generates Markdown of the greatest length the tool names, has the tool turn it into a document
// and keeps the event loop turning until the build ends. A timer on that same loop notes the
// longest gap between ticks, so work that blocks the loop shows up as a pause. Each run leaves its
// build time in a map, from which main prints the PDF to Word ratio.
QString markdownOf(qsizetype length)
{
    QString md;
    for (int i = 0; md.size() < length; ++i) {
        md += QStringLiteral("## Section %1\n\n").arg(i);
        md += QStringLiteral("The worker takes **jobs** from the queue, runs each with a `timeout`, and writes the "
                             "result back. *Failures* are retried twice; see [the guide](https://example.com/g).\n\n");
        md += QStringLiteral("- first point\n- second point with **bold**\n- third point\n\n");
        md += QStringLiteral("1. step one\n2. step two\n\n");
        md += QStringLiteral("```python\nasync def run(queue):\n    job = await queue.get()\n    await job.run()\n```\n\n");
        md += QStringLiteral("| Name | Count | Note |\n|---|---|---|\n| alpha | 1 | ok |\n| beta | 2 | late |\n\n");
    }
    // Whole sections are appended, so the text can overshoot; the cut makes the length exact, even
    // if it falls inside a table or code block.
    md.truncate(length);
    return md;
}

std::map<std::string, double> g_buildMs; // by file name, from the same run

void createFile(benchmark::State &state, const char *filename)
{
    QTemporaryDir data;
    // Set before the service and the tool are created, so that data paths taken from this variable
    // point into the temporary folder.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    CreateFileTool tool(std::make_shared<AttachmentService>(nullptr));
    const ToolArgs args{{"filename", filename},
                        {"content", markdownOf(CreateFileTool::maxContentLength).toStdString()},
                        {"title", "Benchmark"}};
    for (auto _ : state) {
        QElapsedTimer sinceTick;
        qint64 longestPause = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            // restart() returns the milliseconds since the previous tick and starts again from
            // zero: ticks at 1, 2 and 40 ms give a longest pause of 38.
            longestPause = std::max(longestPause, sinceTick.restart());
        });
        QElapsedTimer build;
        build.start();
        // Must run before the ticker starts, because restart() needs a timer that is already
        // running.
        sinceTick.start();
        ticker.start();
        const ToolResult result = kv::test::waitTask(tool.execute(args, ToolContext{}));
        ticker.stop();
        // Counts the stretch after the last tick too. If the loop was blocked right up to the end,
        // no tick has recorded that gap.
        longestPause = std::max(longestPause, sinceTick.elapsed());
        const qint64 buildMs = build.elapsed();
        if (result.isError) {
            state.SkipWithError(result.content.toStdString().c_str());
            return;
        }
        state.SetIterationTime(double(buildMs) / 1000.0);
        g_buildMs[filename] = double(buildMs);
        state.counters["build_ms"] = double(buildMs);
        state.counters["longest_pause_ms"] = double(longestPause);
        // A build under 1 ms reads as 0, hence the guard. A pause of 40 ms in a build of 2000 ms
        // gives 2 %.
        state.counters["pause_pct"] = buildMs > 0 ? 100.0 * double(longestPause) / double(buildMs) : 0.0;
        state.counters["bytes"] = double(result.files.value(0).size);
    }
}

void BM_CreatePdf(benchmark::State &state) { createFile(state, "report.pdf"); }
void BM_CreateDocx(benchmark::State &state) { createFile(state, "report.docx"); }

BENCHMARK(BM_CreatePdf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDocx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double pdf = g_buildMs["report.pdf"];
    const double docx = g_buildMs["report.docx"];
    // Looking up a missing name yields 0, so the line is printed only when both builds ran and
    // succeeded, not when a filter picked one.
    if (pdf > 0 && docx > 0)
        std::printf("2 MB of Markdown: PDF %.0f ms, Word %.0f ms (PDF / Word %.2fx)\n", pdf, docx, pdf / docx);
    return 0;
}
