// Output panes of long server operations: one line appended to a pane that already holds 5,000
// lines (cap kept, scrolled to the end; painting is per frame, not per line, and left out) against setting the pane's whole text per line.
#include "ui/log_pane.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <vector>

using namespace kv;

namespace {

// The counters wrap, so the text differs from line to line while its length stays nearly the same:
// i = 5000 gives shard 5 of 9 (5000 % 9) and 200 MB (5000 % 4800).
QString lineAt(int i)
{
    return QStringLiteral("pulling mlx-community/Qwen3-8B-4bit: shard %1 of 9, %2 MB of 4800 MB").arg(i % 9).arg(i % 4800);
}

// Sorts its own copy, so the caller's samples keep their order. An even count yields the upper of
// the two middle values: 300 samples give v[150].
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AppendLineTo5000(benchmark::State &state)
{
    const int lines = 300;
    for (auto _ : state) {
        LogPane pane;
        pane.resize(560, 220);
        pane.show();
        for (int i = 0; i < LogPane::kMaxLines; ++i)
            pane.appendLine(lineAt(i));
        QCoreApplication::processEvents();

        // The rival holds the same lines at the same size, with held as the list its text is
        // joined from.
        QPlainTextEdit whole;
        whole.setReadOnly(true);
        whole.resize(560, 220);
        whole.show();
        QStringList held;
        for (int i = 0; i < LogPane::kMaxLines; ++i)
            held << lineAt(i);
        whole.setPlainText(held.join(QLatin1Char('\n')));
        QCoreApplication::processEvents();

        std::vector<double> appended, replaced;
        for (int i = 0; i < lines; ++i) {
            // Numbering continues where the filling stopped, so the pane is at its cap from the
            // first timed line on.
            const QString line = lineAt(LogPane::kMaxLines + i);
            QElapsedTimer t;
            t.start();
            pane.appendLine(line);
            // Only this pane's queued calls are delivered, which brings the scroll into the timing
            // but leaves paint events waiting.
            QCoreApplication::sendPostedEvents(&pane, QEvent::MetaCall); // the queued scroll to the end
            appended.push_back(double(t.nsecsElapsed()) / 1e6);

            t.restart();
            // Dropping the oldest line keeps the rival at kMaxLines lines too; the join counts as
            // part of its cost.
            held.removeFirst();
            held << line;
            whole.setPlainText(held.join(QLatin1Char('\n')));
            whole.verticalScrollBar()->setValue(whole.verticalScrollBar()->maximum());
            replaced.push_back(double(t.nsecsElapsed()) / 1e6);
            QCoreApplication::processEvents(); // paint both outside the timings
        }
        const double a = median(appended);
        const double r = median(replaced);
        // Manual time is taken in seconds, while the medians are in milliseconds.
        state.SetIterationTime(a / 1000.0);
        state.counters["lines_kept"] = pane.lineCount();
        state.counters["at_end"] = pane.isAtEnd() ? 1 : 0;
        state.counters["append_median_ms"] = a;
        state.counters["replace_median_ms"] = r;
        state.counters["speedup"] = a > 0 ? r / a : 0;
    }
}
BENCHMARK(BM_AppendLineTo5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // A platform chosen by the user wins. This has to precede QApplication, which loads the
    // platform plugin as it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyKvTheme(kvThemeData(Brightness::Dark));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
