// Terminal floods and memory, each beside its baseline in the same process: `cat` of a 20 MB
// coloured log through a real shell into the shown terminal view, against feeding the same bytes
// into libvterm alone; and the scroll-back of 20,000 coloured 200-column lines against holding
// 10,000 × 200 libvterm cells.
#include "core/terminal/terminal_buffer.h"
#include "core/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "ui/theme.h"
#include "session_processes.h"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <vterm_keycodes.h>

using namespace kv;

namespace {

constexpr qint64 kLogBytes = 20 * 1024 * 1024;

// A build log: timestamps, levels in colour, paths and numbers.
QByteArray colouredLog(qint64 bytes)
{
    QByteArray out;
    out.reserve(bytes + 256);
    const char *levels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[1;31mFAIL\x1b[0m", "\x1b[36mDBG \x1b[0m"};
    for (int i = 0; out.size() < bytes; ++i) {
        out += "\x1b[90m12:" + QByteArray::number(10 + i % 50) + ":" + QByteArray::number(10 + i % 49) + "\x1b[0m ";
        out += levels[i % 4];
        out += " compiling \x1b[1msrc/module_" + QByteArray::number(i % 977) + "/file_" + QByteArray::number(i)
            + ".cpp\x1b[0m [" + QByteArray::number(i % 100) + "%] \x1b[38;5;" + QByteArray::number(i % 256)
            + "m\xe2\x96\x88\xe2\x96\x88\x1b[0m done\r\n";
    }
    return out;
}

QByteArray colouredWideLine(int i)
{
    QByteArray line;
    for (int c = 0; c < 20; ++c)
        line += "\x1b[3" + QByteArray::number((i + c) % 8) + "mabcdefghi\x1b[0m ";
    return line; // 200 columns
}

// The longest gap between two turns of the event loop: a 1 ms timer that notes how late it fires.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_since.restart());
        });
    }
    void start()
    {
        m_longest = 0;
        m_since.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_since.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

// Runs the loop until done() holds; false after timeoutMs.
template <typename Done>
bool spinUntil(Done done, qint64 timeoutMs = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Counts a widget's paints and notes when the last one came.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

// Types a command into the shell as keys, without its Return.
void typeLine(TerminalSession &session, const QString &command)
{
    for (const char32_t c : command.toUcs4())
        session.terminal().sendChar(c, 0);
}

// Whether a process of that name (not a zombie) runs in the session led by sid.
bool runsInSession(qint64 sid, const QString &name)
{
    return kv::test::commandsInSession(sid).contains(name);
}

bool onScreen(const TerminalBuffer &b, const QString &marker)
{
    for (int i = b.lineCount() - 1; i >= std::max(0, b.lineCount() - b.rows()); --i)
        if (b.lineText(i) == marker)
            return true;
    return false;
}

void BM_CatThroughShownView(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("build.log"));
    {
        QFile f(log);
        f.open(QIODevice::WriteOnly);
        f.write(colouredLog(kLogBytes));
    }
    QFile::copy(QStringLiteral("/dev/null"), dir.filePath(QStringLiteral(".zshrc")));
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("ZDOTDIR", dir.path().toLocal8Bit());
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();

    for (auto _ : state) {
        auto session = std::make_shared<TerminalSession>(dir.path());
        TerminalView view;
        PaintWatch watch(view.viewport());
        StallMeter stalls;
        stalls.start();
        view.resize(1000, 420);
        view.show();
        view.setSession(session);
        // The prompt and the window's first frame first, so the timing starts with the command: a
        // new window's first frames cost the display server tens of milliseconds (a fresh backing
        // store), whatever the window shows, and the next paint waits for them. Shown apart, no target.
        spinUntil([&] { return !session->terminal().lineText(0).isEmpty() && watch.paints > 0; }, 10000);
        QGuiApplication::sync();
        state.counters["first_frame_stall_ms"] = double(stalls.stop());
        typeLine(*session, QStringLiteral("cat build.log; echo END-$((20+22))"));
        QElapsedTimer timer;
        timer.start();
        stalls.start();
        session->terminal().sendKey(VTERM_KEY_ENTER, 0);
        while (!onScreen(session->terminal(), QStringLiteral("END-42")))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double shell = double(timer.nsecsElapsed()) / 1e9;
        state.counters["longest_stall_ms"] = double(stalls.stop()); // target: at most 50

        // The same bytes through libvterm's own screen, nothing else.
        VTerm *vt = vterm_new(session->terminal().rows(), session->terminal().columns());
        vterm_set_utf8(vt, 1);
        VTermScreen *screen = vterm_obtain_screen(vt);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        timer.restart();
        for (qsizetype at = 0; at < bytes.size(); at += 65536)
            vterm_input_write(vt, bytes.constData() + at, size_t(std::min<qsizetype>(65536, bytes.size() - at)));
        vterm_screen_flush_damage(screen);
        const double alone = double(timer.nsecsElapsed()) / 1e9;
        vterm_free(vt);

        // Our model without the shell and the view: what the scroll-back and packing cost.
        TerminalBuffer model(session->terminal().rows(), session->terminal().columns());
        timer.restart();
        model.beginBatch();
        for (qsizetype at = 0; at < bytes.size(); at += 65536)
            model.write(bytes.constData() + at, size_t(std::min<qsizetype>(65536, bytes.size() - at)));
        model.endBatch();
        const double modelAlone = double(timer.nsecsElapsed()) / 1e9;
        state.counters["model_alone_s"] = modelAlone;

        state.SetIterationTime(shell);
        state.counters["log_MB"] = double(bytes.size()) / 1048576.0;
        state.counters["view_s"] = shell;
        state.counters["libvterm_alone_s"] = alone;
        state.counters["ratio"] = shell / alone; // target: at most 2
        session->dispose();
    }
}
BENCHMARK(BM_CatThroughShownView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// `yes` flooding the shown view: how long a grown window waits for its next paint, and how long
// Ctrl+C, typed as a key into the view, takes to end the flood.
void BM_FloodResizeAndInterrupt(benchmark::State &state)
{
    QTemporaryDir dir;
    QFile::copy(QStringLiteral("/dev/null"), dir.filePath(QStringLiteral(".zshrc")));
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("ZDOTDIR", dir.path().toLocal8Bit());
    for (auto _ : state) {
        auto session = std::make_shared<TerminalSession>(dir.path());
        TerminalView view;
        view.resize(900, 400);
        view.show();
        view.setSession(session);
        PaintWatch watch(view.viewport());
        spinUntil([&] { return !session->terminal().lineText(0).isEmpty(); }, 10000);
        typeLine(*session, QStringLiteral("yes | head -n 3000000"));
        session->terminal().sendKey(VTERM_KEY_ENTER, 0);
        // The flood is on once the screen is full of it.
        spinUntil([&] { return session->terminal().scrollbackCount() > 1000 && runsInSession(session->pid(), QStringLiteral("yes")); });

        qint64 longestPaintWait = 0;
        QElapsedTimer timer;
        for (int i = 0; i < 10; ++i) {
            const int before = watch.paints;
            view.resize(900 + 20 * (i + 1), 400 + 10 * (i + 1));
            timer.start();
            spinUntil([&] { return watch.paints > before; }, 10000);
            longestPaintWait = std::max(longestPaintWait, timer.elapsed());
        }
        state.counters["resize_to_paint_ms"] = double(longestPaintWait); // target: at most 100

        // Ctrl+C as the window system delivers it: queued behind whatever the loop is doing.
        timer.start();
        QCoreApplication::postEvent(&view, new QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03")));
        QCoreApplication::postEvent(&view, new QKeyEvent(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03")));
        spinUntil([&] { return !runsInSession(session->pid(), QStringLiteral("yes")); });
        state.counters["ctrl_c_to_end_ms"] = double(timer.elapsed()); // target: at most 100
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        session->dispose();
    }
}
BENCHMARK(BM_FloodResizeAndInterrupt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScrollbackMemory(benchmark::State &state)
{
    for (auto _ : state) {
        TerminalBuffer buffer(24, 200);
        for (int i = 0; i < 20000; ++i) {
            const QByteArray line = colouredWideLine(i) + "\r\n";
            buffer.write(line);
        }
        const double ours = double(buffer.scrollbackBytes());
        const double cells = 10000.0 * 200.0 * double(sizeof(VTermScreenCell));
        state.counters["lines_kept"] = buffer.lineCount();
        state.counters["scrollback_MB"] = ours / 1048576.0;
        state.counters["cells_MB"] = cells / 1048576.0;
        state.counters["share"] = ours / cells; // target: at most 0.1
    }
}
BENCHMARK(BM_ScrollbackMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyKvTheme(kvThemeData(Brightness::Dark));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
