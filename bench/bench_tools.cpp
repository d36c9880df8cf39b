// Tool output costs: cleaning and trimming a 4 Mi-character command output against copying it,
// and capturing 4 MiB through runProcess against a bare QProcess read.
#include "tools/output_trimmer.h"
#include "tools/process_runner.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>

namespace {

QString commandOutput(qsizetype chars)
{
    QString out;
    // The slack lets the last append overshoot without reallocating: a line is at most 38
    // characters here, plus three newlines.
    out.reserve(chars + 100);
    int i = 0;
    while (out.size() < chars) {
        out += QStringLiteral("\x1b[32m✓\x1b[0m compiled module %1   \r\n").arg(i++);
        // i has already been incremented, so the blank lines first come after module 49, then
        // after module 99.
        if (i % 50 == 0)
            out += QStringLiteral("\n\n\n");
    }
    return out;
}

void BM_CopyOutput(benchmark::State &state)
{
    const QString text = commandOutput(4 * 1024 * 1024);
    for (auto _ : state) {
        // Building from pointer and length forces a deep copy; copying the QString itself would
        // only share its data.
        QString copy(text.constData(), text.size());
        benchmark::DoNotOptimize(copy.data());
    }
    // Times two because QString stores UTF-16, two bytes per unit.
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_CopyOutput)->Unit(benchmark::kMillisecond);

void BM_CleanAndTrimOutput(benchmark::State &state)
{
    const QString text = commandOutput(4 * 1024 * 1024);
    const kv::OutputTrimmer trimmer(8000);
    for (auto _ : state) {
        const kv::TrimResult r = trimmer.trim(text);
        benchmark::DoNotOptimize(r.text.size());
    }
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_CleanAndTrimOutput)->Unit(benchmark::kMillisecond);

// head ends the stream at exactly 4 MiB. Both process benchmarks run this command, and their byte
// counts repeat the number, so change them together.
const QStringList kYes = {QStringLiteral("-c"), QStringLiteral("yes | head -c 4194304")};

void BM_BareQProcessRead(benchmark::State &state)
{
    for (auto _ : state) {
        QProcess p;
        p.start(QStringLiteral("/bin/sh"), kYes);
        // -1 turns off the timeout. QProcess keeps collecting output while it waits, so the child
        // does not block on a full pipe.
        p.waitForFinished(-1);
        // The UTF-8 decoding is part of the measured time.
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * 4194304);
}
BENCHMARK(BM_BareQProcessRead)->Unit(benchmark::kMillisecond);

void BM_RunProcessCapture(benchmark::State &state)
{
    for (auto _ : state) {
        // Drives the coroutine from plain code by running an event loop until it completes.
        const kv::ProcessOutput out = QCoro::waitFor(kv::runProcess(QStringLiteral("/bin/sh"), kYes));
        benchmark::DoNotOptimize(out.stdout.size());
    }
    state.SetBytesProcessed(state.iterations() * 4194304);
}
BENCHMARK(BM_RunProcessCapture)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the benchmarks run, since waitFor needs an event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
