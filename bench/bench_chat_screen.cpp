// The chat screen on a 5,000-message conversation in a real SQLite file: the time from opening
// the screen to its first painted frame, the work of one frame while a reply streams in at 50
// pieces a second from a fake model server (median, 95th percentile and the longest, which is
// where new rows arrive), and what a new row costs the transcript against placing every row.
// Memory: the resident size of the whole program idle, with the conversation open and after leaving
// it, beside a bare Qt window's in a program of its own, each in a fresh process.
#include "resident_size.h"
#include "core/state/app_providers.h"
#include "core/state/disclaimer_policy.h"
#include "main.h"
#include "main_window.h"
#include "host_startup.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "fake_model_server.h"
#include "ui/chat_colors.h"
#include "engine/chat_controller.h"
#include "features/chat/chat_screen.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/transcript/transcript_view.h"
#include "ui/theme.h"
#include "wait_task.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <ctime>
#include <map>
#include <unistd.h>
#include <memory>
#include <vector>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kMessages = 5000;
constexpr int kPieces = 150;     // three seconds of reply
constexpr int kPieceGapMs = 20;  // 50 pieces a second

const QString kParagraph = QStringLiteral(
    "The worker takes **jobs** from the queue, runs each with a `timeout`, and writes the result back. "
    "When a job fails it is retried twice before it lands in the dead-letter table.\n\n");
const QString kCode = QStringLiteral("```python\nasync def run(queue):\n    while True:\n        job = await queue.get()\n"
                                     "        if job is None:\n            return\n        await job.run()\n```\n\n");

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A data folder with one profile and one conversation of kMessages rows: questions, answers with
// Markdown and code, and every tenth answer a tool call with its result.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<FakeModelServer> server;
    QString profileId;
    QString conversationId;

    Store()
    {
        qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
        server = std::make_unique<FakeModelServer>(FakeModelServer::Persona::openAi);
        ProviderScope scope;
        const auto db = databaseProvider.read();
        const QDateTime t0(QDate(2025, 1, 1), QTime(12, 0));
        profileId = newId();
        ProfilePatch p = ProfilePatch::insert(profileId, QStringLiteral("Fake"), server->baseUrl().toString(), t0, t0);
        p.serverType = FakeModelServer::personaKey(FakeModelServer::Persona::openAi);
        waitTask(db->upsertProfile(p));
        conversationId = newId();
        ConversationPatch chat = ConversationPatch::insert(conversationId, profileId, t0, t0);
        // A window far larger than the history: the reply streams without compacting first.
        chat.contextLimit = std::optional<qint64>(1000000000);
        waitTask(db->insertConversation(chat));
        const QString conversation = conversationId;
        waitTask(db->transaction([conversation, t0](DbContext &ctx) {
            int seq = 0;
            for (int i = 0; i < kMessages; ++i, ++seq) {
                const QString id = QStringLiteral("m%1").arg(i);
                const bool answer = i % 2;
                MessagePatch m = MessagePatch::insert(id, conversation, seq, answer ? MessageRole::Assistant : MessageRole::User,
                                                                t0.addSecs(i), t0.addSecs(i));
                m.content = answer ? kParagraph + (i % 6 == 1 ? kCode : QString()) + kParagraph : QStringLiteral("Question %1?").arg(i);
                if (answer && i % 20 == 1) {
                    m.toolCallsJson = std::optional<QString>(QStringLiteral(
                        "[{\"id\":\"call%1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"src/a.py\\\"}\"}}]").arg(i));
                    ctx.insert(m);
                    ++seq;
                    MessagePatch t = MessagePatch::insert(id + QStringLiteral("t"), conversation, seq, MessageRole::Tool,
                                                                    t0.addSecs(i), t0.addSecs(i));
                    t.content = QStringLiteral("print('hello')\n");
                    t.toolCallId = std::optional<QString>(QStringLiteral("call%1").arg(i));
                    ctx.insert(t);
                    continue;
                }
                m.completionTokens = std::optional<qint64>(300);
                m.durationMs = std::optional<qint64>(1200);
                ctx.insert(m);
            }
        }));
        waitTask(db->setSetting(QString::fromLatin1(kDisclaimerAcceptedKey), QString::number(kDisclaimerVersion)));
        waitTask(db->drain());
    }
};

Store &store()
{
    static Store s;
    return s;
}

struct Window {
    QWidget window;
    ChatScreen *screen;
    explicit Window(const QString &conversationId)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ChatScreen(conversationId, false, &window);
        layout->addWidget(screen);
        window.resize(1100, 800);
        window.show();
    }
    void paint()
    {
        // What the next frame does: paint the viewport and its tiles.
        QWidget *viewport = screen->transcript()->viewport();
        QImage frame(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        viewport->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
    [[nodiscard]] bool ready() const
    {
        return screen->area() == ChatScreen::Area::Transcript && screen->transcript()->realisedCount() > 0;
    }
};

// Runs the event loop until done() holds, looking every 2 ms.
template <class F>
void spinUntil(F done)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setInterval(2);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    timer.start();
    loop.exec();
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_ChatScreenFirstPaint5000(benchmark::State &state)
{
    Store &s = store();
    for (auto _ : state) {
        // A fresh application state: the database is open, nothing of the conversation is loaded.
        ProviderScope scope;
        (void)databaseProvider.read();
        (void)waitTask(databaseProvider.read()->getSetting(QStringLiteral("warm")));
        QElapsedTimer t;
        t.start();
        Window w(s.conversationId);
        spinUntil([&w] { return w.ready(); });
        w.screen->transcript()->flushLayout();
        w.paint();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        state.counters["messages"] = double(w.screen->transcriptSource()->rows().size());
        state.counters["items"] = double(w.screen->transcriptSource()->count());
        state.counters["realised_tiles"] = w.screen->transcript()->realisedCount();
        state.counters["first_paint_ms"] = double(t.nsecsElapsed()) / 1e6;
    }
}
BENCHMARK(BM_ChatScreenFirstPaint5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Each update of the engine's state or of the stored rows is one frame here: the screen's own
// handling, then the layout and paint the frame timer would do.
void BM_ChatScreenStreamingFrame(benchmark::State &state)
{
    Store &s = store();
    for (auto _ : state) {
        ProviderScope scope;
        std::vector<double> frames;
        std::vector<double> rowFrames; // the frames where stored rows arrived (new rows, flushes)
        double cpuMax = 0;
        QElapsedTimer t;
        double cpuStart = 0;
        bool fromRows = false;
        QObject tap;
        // Slots run in the order they were connected: one before the screen's listeners starts
        // the clock, one after them lays out and paints.
        ProviderNodeBase *engine = chatControllerProvider.node();
        ProviderNodeBase *rows = messagesProvider(s.conversationId).node();
        const auto before = [&t, &cpuStart, &fromRows](bool stored) {
            t.start();
            cpuStart = threadCpuMs();
            fromRows = stored;
        };
        QObject::connect(engine, &ProviderNodeBase::changed, &tap, [before] { before(false); });
        QObject::connect(rows, &ProviderNodeBase::changed, &tap, [before] { before(true); });
        Window w(s.conversationId);
        spinUntil([&w] { return w.ready(); });
        const auto after = [&] {
            if (!t.isValid())
                return;
            w.screen->transcript()->flushLayout();
            w.paint();
            frames.push_back(double(t.nsecsElapsed()) / 1e6);
            if (fromRows)
                rowFrames.push_back(frames.back());
            cpuMax = std::max(cpuMax, threadCpuMs() - cpuStart);
        };
        QObject::connect(engine, &ProviderNodeBase::changed, &tap, after);
        QObject::connect(rows, &ProviderNodeBase::changed, &tap, after);

        QList<Json> chunks;
        for (int i = 0; i < kPieces; ++i)
            chunks << FakeModelServer::contentChunk(i % 25 == 24 ? QStringLiteral("done.\n\n") : QStringLiteral("word%1 ").arg(i));
        chunks << FakeModelServer::deltaChunk(Json::object(), "stop") << FakeModelServer::usageChunk(100, kPieces);
        s.server->replyChat(FakeModelServer::stream(chunks, kPieceGapMs));
        bool done = false;
        auto sending = [](ChatScreen *screen, bool *flag) -> QCoro::Task<> {
            co_await screen->send(QStringLiteral("Go on"));
            *flag = true;
        };
        (void)sending(w.screen, &done);
        spinUntil([&done] { return done; });
        const double median = percentile(frames, 0.5);
        state.SetIterationTime(median / 1000.0);
        state.counters["frames"] = double(frames.size());
        const QList<Message> &stored = w.screen->transcriptSource()->rows();
        state.counters["reply_chars"] = stored.isEmpty() ? 0 : double(stored.last().content.size());
        state.counters["frame_median_ms"] = median;
        state.counters["frame_p95_ms"] = percentile(frames, 0.95);
        state.counters["frame_max_ms"] = percentile(frames, 1.0);
        state.counters["rows_frame_max_ms"] = percentile(rowFrames, 1.0);
        // The longest frame's own processor time: what it takes when nothing else competes.
        state.counters["frame_max_cpu_ms"] = cpuMax;
    }
}
BENCHMARK(BM_ChatScreenStreamingFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A new row at the end of the 5,000-message chat (and its removal) against placing every row
// again, as the transcript did before it extended its items.
void BM_TranscriptNewRow(benchmark::State &state)
{
    Store &s = store();
    ProviderScope scope;
    QList<Message> rows;
    {
        Window w(s.conversationId);
        spinUntil([&w] { return w.ready(); });
        rows = w.screen->transcriptSource()->rows();
    }
    QList<Message> grown = rows;
    Message extra = rows.last();
    extra.id = QStringLiteral("new-row");
    extra.seq += 1;
    grown << extra;
    ChatTranscriptSource source(ChatColors::current(), {});
    (void)source.setMessages(rows);
    std::vector<double> newRow;
    std::vector<double> regroup;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const TranscriptChange change = source.setMessages(grown);
        newRow.push_back(double(t.nsecsElapsed()) / 1e6);
        benchmark::DoNotOptimize(change.resetFrom);
        (void)source.setMessages(rows);
        t.restart();
        ChatTranscriptSource fresh(ChatColors::current(), {});
        (void)fresh.setMessages(grown);
        regroup.push_back(double(t.nsecsElapsed()) / 1e6);
        state.SetIterationTime(newRow.back() / 1000.0);
    }
    state.counters["new_row_ms"] = percentile(newRow, 0.5);
    state.counters["regroup_all_ms"] = percentile(regroup, 0.5);
    state.counters["regroup_vs_new_row"] = percentile(regroup, 0.5) / std::max(1e-6, percentile(newRow, 0.5));
}
BENCHMARK(BM_TranscriptNewRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Lets the event loop run for a while: timers that fire soon after a change (deferred deletes,
// the first frame's work) get their turn before the resident size is read.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The real program (host window and application) on the filled store of the parent.
int programResident(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    host::MainWindow window;
    host::startHost(window);
    bool settled = false;
    [](bool &done) -> QCoro::Task<> {
        co_await startupSettled();
        done = true;
    }(settled);
    spinUntil([&] { return settled && window.findChild<QWidget *>(QStringLiteral("kvWorkspace")) != nullptr; });
    settle(1500);
    std::printf("idle %.1f\n", residentMb());

    // The parent's store: its folder and the conversation's id came with the environment.
    activeConversationIdProvider.notifier().setState(qEnvironmentVariable("KV_BENCH_CONVERSATION"));
    ChatScreen *screen = nullptr;
    spinUntil([&] {
        screen = window.findChild<ChatScreen *>();
        return screen && screen->area() == ChatScreen::Area::Transcript && screen->transcript()->realisedCount() > 0;
    });
    screen->transcript()->flushLayout();
    settle(1500);
    std::printf("open %.1f\n", residentMb());

    const QPointer<ChatScreen> open(screen);
    activeConversationIdProvider.notifier().setState(std::nullopt);
    spinUntil([&] { return open.isNull(); });
    settle(1500);
    std::printf("left %.1f\n", residentMb());
    std::fflush(stdout);
    std::_Exit(0);
}

std::string selfPath()
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, size_t(length)) : std::string();
}

// Runs a program and reads the "<name> <value>" lines it prints.
std::map<std::string, double> childFigures(const std::string &command)
{
    std::map<std::string, double> figures;
    FILE *out = popen(command.c_str(), "r");
    if (!out)
        return figures;
    char name[32];
    double value = 0;
    while (std::fscanf(out, "%31s %lf", name, &value) == 2)
        figures[name] = value;
    pclose(out);
    return figures;
}

void BM_ResidentMemory(benchmark::State &state)
{
    // Filled before the children start, in the folder they inherit.
    qputenv("KV_BENCH_CONVERSATION", store().conversationId.toUtf8());
    for (auto _ : state) {
        // The bare window is a program of its own, built beside this one: it loads Qt and nothing of ours.
        const std::string self = selfPath();
        const std::string dir = self.substr(0, self.rfind('/') + 1);
        const auto bare = childFigures(dir + "bare_qt_window --resident");
        const auto program = childFigures(self + " --resident-program");
        if (!bare.count("idle") || !program.count("left")) {
            state.SkipWithError("a child did not report its figures");
            return;
        }
        state.SetIterationTime(0.001);
        state.counters["bare_qt_mb"] = bare.at("idle");
        state.counters["idle_mb"] = program.at("idle");
        state.counters["open_5000_mb"] = program.at("open");
        state.counters["left_mb"] = program.at("left");
        state.counters["left_over_idle"] = program.at("left") / program.at("idle");
    }
}
BENCHMARK(BM_ResidentMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && std::string(argv[1]) == "--resident-program") {
        return programResident(argc, argv);
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    applyKvTheme(kvThemeData(Brightness::Dark));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
