// Start-up to the first painted window frame: the korvane program against a bare Qt window (a
// program of its own that loads Qt Widgets alone), each from its spawn to the first frame it reports
// (medians of 21 starts), beside the span to the exit that follows that frame, and korvane's time
// until its store has settled. The store is a returning user's (a connection, the disclaimer
// accepted, a list of chats), so the first frame must show the workspace with its sidebar.
#include "core/state/disclaimer_policy.h"
#include "data/app_database.h"
#include "data/row_patches.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QTemporaryDir>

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

// The store korvane starts with: one connection, the disclaimer accepted and 40 chats.
void seedStore()
{
    kv::AppDatabase db;
    const QDateTime t0(QDate(2025, 1, 1), QTime(12, 0));
    QCoro::waitFor(db.upsertProfile(kv::ProfilePatch::insert(QStringLiteral("p1"), QStringLiteral("Local"),
                                                             QStringLiteral("http://127.0.0.1:9"), t0, t0)));
    QCoro::waitFor(db.setSetting(QString::fromLatin1(kv::kDisclaimerAcceptedKey), QString::number(kv::kDisclaimerVersion)));
    for (int i = 0; i < 40; ++i) {
        const QDateTime at = t0.addSecs(3600 * i);
        kv::ConversationPatch chat = kv::ConversationPatch::insert(QStringLiteral("c%1").arg(i), QStringLiteral("p1"), at, at);
        chat.title = QStringLiteral("Chat number %1").arg(i);
        QCoro::waitFor(db.insertConversation(chat));
    }
    QCoro::waitFor(db.drain());
}

struct Run {
    bool sidebar = false;  // the first frame showed the sidebar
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
    run.sidebar = stamp("first-frame-sidebar") == 1;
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
    const std::string folder = self.substr(0, self.rfind('/'));
    // bench/ and bin/ are siblings in the build folder.
    const std::vector<std::string> korvane{folder + "/../bin/korvane"};
    const std::vector<std::string> bare{folder + "/bare_qt_window"};
    constexpr int kStarts = 21;

    for (auto _ : state) {
        // One unmeasured start each warms the file cache.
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
            if (!k.sidebar || !s.sidebar) {
                state.SkipWithError("korvane's first frame did not show the sidebar");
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
    // A store of its own, which the starts inherit: seeding one that a run before has filled fails.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    setenv("XDG_DATA_HOME", qPrintable(home.filePath(QStringLiteral("data"))), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.filePath(QStringLiteral("config"))), 1);
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
        QCoreApplication::setOrganizationName(QString());
        seedStore();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
