// Start-up to the first painted window frame: the korvane program against a bare Qt window,
// both measured from process start to exit right after their first paint.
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

// Milliseconds from spawn to a clean exit; negative when the program failed or hung.
double timedRun(const std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (const std::string &part : command)
        argv.push_back(const_cast<char *>(part.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(elapsed).count();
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
    setenv("KORVANE_EXIT_AFTER_FIRST_FRAME", "1", 1);
    const std::string self = selfPath();
    // bench/ and bin/ are siblings in the build folder.
    const std::vector<std::string> korvane{self.substr(0, self.rfind('/')) + "/../bin/korvane"};
    const std::vector<std::string> bare{self, "--bare-window"};
    constexpr int kStarts = 7;

    for (auto _ : state) {
        // One unmeasured start each warms the file cache.
        if (timedRun(korvane) < 0 || timedRun(bare) < 0) {
            state.SkipWithError("a program did not reach its first frame (is there a display?)");
            return;
        }
        std::vector<double> korvaneTimes;
        std::vector<double> bareTimes;
        for (int i = 0; i < kStarts; ++i) {
            const double k = timedRun(korvane);
            const double b = timedRun(bare);
            if (k < 0 || b < 0) {
                state.SkipWithError("a start failed");
                return;
            }
            korvaneTimes.push_back(k);
            bareTimes.push_back(b);
        }
        const double k = median(korvaneTimes);
        const double b = median(bareTimes);
        state.SetIterationTime(k / 1000.0);
        state.counters["korvane_ms"] = k;
        state.counters["bare_qt_ms"] = b;
        state.counters["ratio"] = k / b;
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
