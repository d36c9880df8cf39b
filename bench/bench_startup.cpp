// Start-up to the first painted window frame: the korvane program against a bare Qt window, each
// from its spawn to the first frame it reports (medians of seven starts), beside the span to the
// exit that follows that frame, and korvane's time until its store has settled.
#include "first_frame_probe.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMainWindow>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

int runBareWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.setMinimumSize(820, 560);
    window.setCentralWidget(new QWidget);
    window.resize(1100, 740);
    new kv::host::FirstFrameProbe(&window);
    window.show();
    return app.exec();
}

struct Run {
    double frameMs = -1;   // spawn to the first painted frame
    double settledMs = -1; // spawn to the settled store (only when asked for)
    double exitMs = -1;    // spawn to the clean exit
};

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One start with its stamps; exitMs stays negative when the program failed or hung.
Run timedRun(const std::vector<std::string> &command, const char *mode = "1")
{
    Run run;
    setenv("KORVANE_EXIT_AFTER_FIRST_FRAME", mode, 1);
    std::vector<char *> argv;
    for (const std::string &part : command)
        argv.push_back(const_cast<char *>(part.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    const double start = monotonicMs();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string printed;
    int status = 0;
    bool hung = false;
    for (;;) {
        char buffer[256];
        for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, size_t(got));
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            hung = true;
            break;
        }
        if (monotonicMs() - start > 30000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double exited = monotonicMs();
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, size_t(got));
    close(out[0]);
    if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    // Stamps are the monotonic clock's milliseconds, printed by the probe.
    const auto stamp = [&printed](const std::string &name) {
        const size_t at = printed.find(name + ' ');
        return at == std::string::npos ? -1.0 : std::atof(printed.c_str() + at + name.size() + 1);
    };
    const double frame = stamp("first-frame");
    const double settled = stamp("settled");
    if (frame < 0)
        return run;
    run.frameMs = frame - start;
    run.settledMs = settled < 0 ? -1 : settled - start;
    run.exitMs = exited - start;
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string selfPath()
{
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void BM_StartupToFirstFrame(benchmark::State &state)
{
    const std::string self = selfPath();
    // bench/ and bin/ are siblings in the build folder.
    const std::vector<std::string> korvane{self.substr(0, self.rfind('/')) + "/../bin/korvane"};
    const std::vector<std::string> bare{self, "--bare-window"};
    constexpr int kStarts = 7;

    for (auto _ : state) {
        // One unmeasured start each warms the file cache (and creates the store).
        if (timedRun(korvane).exitMs < 0 || timedRun(bare).exitMs < 0) {
            state.SkipWithError("a program did not reach its first frame (is there a display?)");
            return;
        }
        std::vector<double> korvaneFrame, bareFrame, korvaneExit, bareExit, settled;
        for (int i = 0; i < kStarts; ++i) {
            const Run k = timedRun(korvane);
            const Run b = timedRun(bare);
            const Run s = timedRun(korvane, "settled");
            if (k.exitMs < 0 || b.exitMs < 0 || s.settledMs < 0) {
                state.SkipWithError("a start failed");
                return;
            }
            korvaneFrame.push_back(k.frameMs);
            bareFrame.push_back(b.frameMs);
            korvaneExit.push_back(k.exitMs);
            bareExit.push_back(b.exitMs);
            settled.push_back(s.settledMs);
        }
        const double k = median(korvaneFrame);
        const double b = median(bareFrame);
        state.SetIterationTime(k / 1000.0);
        state.counters["korvane_ms"] = k;
        state.counters["bare_qt_ms"] = b;
        state.counters["ratio"] = k / b;
        // Start, first frame and the exit that follows it, as one span.
        state.counters["to_exit_ratio"] = median(korvaneExit) / median(bareExit);
        state.counters["settled_ms"] = median(settled);
    }
}
BENCHMARK(BM_StartupToFirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "--bare-window")
        return runBareWindow(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
