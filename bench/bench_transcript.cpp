// Transcript speed: the first paint of a long conversation, and one streamed piece applied to
// a 48 KB reply on screen against rendering the whole reply again, in one process.
#include "ui/chat_colors.h"
#include "features/chat/transcript/message_list_source.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/syntax_highlighter.h"
#include "features/chat/transcript/transcript_view.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

using namespace kv;

namespace {

// The sample texts are plain ASCII, so character counts and UTF-8 byte counts agree wherever the
// benchmarks mix the two.
const QString kParagraph = QStringLiteral(
    "The worker takes **jobs** from the queue, runs each with a `timeout`, and writes the result back. "
    "When a job fails it is retried twice before it lands in the dead-letter table.\n\n");
const QString kList = QStringLiteral("- first step with `code`\n- second step\n- third step, *emphasised*\n\n");
const QString kCode = QStringLiteral("```python\nasync def run(queue):\n    while True:\n        job = await queue.get()\n"
                                     "        if job is None:\n            return\n        await job.run()\n```\n\n");

// Even indices are short user questions and odd ones assistant replies. A reply holds a code block
// when i % 6 is 1 (1, 7, 13) and a list otherwise (3, 5, 9), so both kinds of content are laid
// out.
std::vector<MessageTileData> conversation(int n)
{
    std::vector<MessageTileData> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        MessageTileData m;
        m.id = QStringLiteral("m%1").arg(i);
        m.conversationId = QStringLiteral("c");
        m.role = i % 2 ? MessageRole::Assistant : MessageRole::User;
        m.content = i % 2 ? kParagraph + (i % 6 == 1 ? kCode : kList) + kParagraph : QStringLiteral("Question %1?").arg(i);
        m.status = MessageStatus::Complete;
        m.createdAt = QDateTime(QDate(2025, 1, 1), QTime(12, 0));
        m.durationMs = 1200;
        m.completionTokens = 300;
        out.push_back(std::move(m));
    }
    return out;
}

// A long reply as a model writes it: paragraphs, lists and code blocks in turn.
QString longReply(int bytes)
{
    QString s;
    int k = 0;
    // The length is tested before a whole part is added, so the result reaches at least the
    // requested bytes and overshoots by less than one part. Parts 0, 3, 6 carry code, the others a
    // list.
    while (s.toUtf8().size() < bytes) {
        s += QStringLiteral("## Part %1\n\n").arg(k);
        s += kParagraph + (k % 3 == 0 ? kCode : kList);
        ++k;
    }
    return s;
}

// A shown window with a transcript view inside it. The view belongs to the window as its child, so
// the raw pointer needs no delete. Callers attach the source themselves, which lets them decide
// whether that falls inside the timed stretch.
struct Window {
    QWidget window;
    TranscriptView *view;
    MessageListSource source{ChatColors::forDark()};
    Window()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new TranscriptView(&window);
        layout->addWidget(view);
        window.resize(1100, 800);
        window.show();
        // Delivers the pending show and resize events now, so the viewport has its laid-out size
        // before a timer starts.
        QCoreApplication::processEvents();
    }
    void paint()
    {
        // What the next frame does: paint the viewport and its tiles.
        QImage frame(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        // Rendering into an image paints synchronously, so the cost lands inside the caller's
        // timer and not in a later event.
        view->viewport()->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
};

// Takes a copy because sorting reorders it. An even count yields the upper middle value: 1, 2, 3,
// 4 gives 3. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstPaint5000(benchmark::State &state)
{
    // Built once outside the loop, so making the messages is not measured. Each iteration gets a
    // new window, whose creation and first show also come before the timer starts.
    const auto messages = conversation(5000);
    for (auto _ : state) {
        Window w;
        QElapsedTimer t;
        t.start();
        w.source.setMessages(messages);
        w.view->setSource(&w.source);
        w.paint();
        // Manual timing expects seconds, hence nanoseconds divided by 1e9.
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        state.counters["realised_tiles"] = w.view->realisedCount();
    }
}
BENCHMARK(BM_FirstPaint5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Both paths apply the same pieces to the same growing reply on screen.
void BM_StreamPiece48KB(benchmark::State &state)
{
    // At least 53248 characters, so the reply already on screen holds at least 49152 (48 KB) and
    // the last 4096 are left to stream.
    const QString full = longReply(48 * 1024 + 4096);
    const int startAt = int(full.size()) - 4096;
    // 4096 / 24 gives 170 full pieces; the remaining 16 characters are not applied.
    const int pieceChars = 24;
    for (auto _ : state) {
        Window w;
        std::vector<MessageTileData> messages = conversation(20);
        // Starts from a finished assistant message and gets its own id, so updates reach this
        // entry and not the message it was copied from. While pieces arrive only liveContent
        // grows; content keeps the starting text.
        MessageTileData live = messages.back();
        live.id = QStringLiteral("live");
        live.role = MessageRole::Assistant;
        live.status = MessageStatus::Streaming;
        live.streaming = true;
        live.content = full.left(startAt);
        live.liveContent = live.content;
        messages.push_back(live);
        w.source.setMessages(messages);
        w.view->setSource(&w.source);
        // Painted before the piece loop, so the first sample measures an update and not the
        // initial build.
        w.paint();

        std::vector<double> incremental, rebuilt;
        QVariantMap scratchState;
        for (int at = startAt + pieceChars; at <= int(full.size()); at += pieceChars) {
            live.liveContent = full.left(at);
            QElapsedTimer t;
            t.start();
            // The layout is flushed and painted within the timed stretch, so the sample covers the
            // piece up to its pixels and leaves no work to a later event.
            w.view->itemChanged(w.source.update(live));
            w.view->flushLayout();
            w.paint();
            incremental.push_back(double(t.nsecsElapsed()) / 1e6);

            // The whole reply rendered again from its text, as a rebuild per piece would.
            t.restart();
            MessageTile fresh(live, &scratchState, ChatColors::forDark(), {});
            // The height follows from the width, so the tile is measured at the viewport width
            // before it is resized.
            fresh.resize(w.view->viewport()->width(), fresh.heightAtWidth(w.view->viewport()->width()));
            QImage frame(w.view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
            // Draws just the bottom slice that fits the viewport: a tile 30000 high in an 800 high
            // frame starts at 29200. A tile shorter than the frame starts at 0.
            fresh.render(&frame, QPoint(), QRegion(0, qMax(0, fresh.height() - frame.height()), frame.width(), frame.height()));
            benchmark::DoNotOptimize(frame.bits());
            rebuilt.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        const double inc = median(incremental);
        const double full_ms = median(rebuilt);
        // The samples are in milliseconds and the manual time in seconds. Only the incremental
        // median becomes the benchmark's time; the full render shows up in the counters.
        state.SetIterationTime(inc / 1000.0);
        state.counters["pieces"] = double(incremental.size());
        state.counters["reply_KB"] = double(full.toUtf8().size()) / 1024.0;
        state.counters["piece_median_ms"] = inc;
        state.counters["full_render_median_ms"] = full_ms;
        state.counters["speedup"] = inc > 0 ? full_ms / inc : 0;
    }
}
BENCHMARK(BM_StreamPiece48KB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // Runs without a display unless the caller chose a platform. It must be set before
    // QApplication is constructed, which loads the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyKvTheme(kvThemeData(Brightness::Dark));
    // QApplication has by now taken its own options out of argc and argv, so the benchmark library
    // parses what is left.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
