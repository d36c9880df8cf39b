#include "core/process/process_reaper.h"

#include "core/process/process_leftovers.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepInterval = 5s;
constexpr auto kEndWait = 3s; // for killed processes to end

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t sid = 0;
    unsigned long long start = 0; // clock ticks after boot: tells a reused pid apart
};

// pid → start time of the processes found to belong to a run.
using Known = std::map<pid_t, unsigned long long>;

struct Run {
    std::string entry; // "KORVANE_RUN_ID=<value>" as it stands in the environment block
    pid_t leader = 0;  // while QProcess has not reaped it
    pid_t group = 0;   // the leader's group, watched until the run is forgotten
    unsigned long long leaderStart = 0;
    Known known;
    bool watched = false;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Run> runs;
    std::set<pid_t> leaders;
    std::atomic<unsigned long long> next{0};
    std::atomic_bool sweeping{false};
    std::atomic_bool ended{false};
};

Registry &registry()
{
    static auto *const r = new Registry; // left alive for the exit handlers
    return *r;
}

// Its own small pool: a Stop must not wait behind long searches on the tool pool.
QThreadPool *reaperPool()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setObjectName(QStringLiteral("kv-reaper"));
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

template <typename F>
QCoro::Task<std::invoke_result_t<F>> onReaperThread(F work)
{
    co_return co_await QtConcurrent::run(reaperPool(), std::move(work));
}

std::string entryFor(const std::string &runId)
{
    return std::string(ProcessReaper::kRunIdVariable) + '=' + runId;
}

std::optional<std::string> readSmallFile(const char *path, size_t cap)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
        if (out.size() >= cap)
            break;
    }
    ::close(fd);
    return out;
}

std::optional<ProcStat> readStat(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const auto text = readSmallFile(path, 4096);
    if (!text)
        return std::nullopt;
    // The command name may hold blanks and parentheses: the fields start after the last ")".
    const size_t close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::vector<std::string> fields; // fields[0] is field 3, the state
    size_t at = close + 1;
    while (at < text->size() && fields.size() < 20) {
        while (at < text->size() && (*text)[at] == ' ')
            ++at;
        const size_t end = text->find(' ', at);
        fields.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text->size() : end;
    }
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    ProcStat s;
    s.pid = pid;
    s.state = fields[0][0];
    s.ppid = pid_t(std::strtol(fields[1].c_str(), nullptr, 10));
    s.pgrp = pid_t(std::strtol(fields[2].c_str(), nullptr, 10));
    s.sid = pid_t(std::strtol(fields[3].c_str(), nullptr, 10));
    s.start = std::strtoull(fields[19].c_str(), nullptr, 10);
    return s;
}

bool isDead(const ProcStat &s)
{
    return s.state == 'Z' || s.state == 'X' || s.state == 'x';
}

// Calls `f` with the name of each entry of a folder but "." and "..".
template <typename F>
void forEachName(const char *folder, F f)
{
    DIR *dir = ::opendir(folder);
    if (!dir)
        return;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            f(e->d_name);
    }
    ::closedir(dir);
}

std::vector<pid_t> allPids()
{
    std::vector<pid_t> pids;
    forEachName("/proc", [&](const char *name) {
        char *end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (pid > 0 && end && *end == '\0')
            pids.push_back(pid_t(pid));
    });
    return pids;
}

// Our children, from every thread's list (a re-parented process may be given to any thread).
std::vector<pid_t> ourChildren()
{
    std::vector<pid_t> pids;
    bool readable = false;
    forEachName("/proc/self/task", [&](const char *task) {
        const std::string path = std::string("/proc/self/task/") + task + "/children";
        const auto text = readSmallFile(path.c_str(), 1 << 20);
        if (!text)
            return;
        readable = true;
        const char *p = text->c_str();
        char *end = nullptr;
        for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
            pids.push_back(pid_t(pid));
            p = end;
        }
    });
    if (!readable) { // a kernel without the children lists: look at everything
        const pid_t self = ::getpid();
        for (pid_t pid : allPids()) {
            if (const auto s = readStat(pid); s && s->ppid == self)
                pids.push_back(pid);
        }
    }
    return pids;
}

// Whether the environment holds `entry`, or with `prefix` set, an entry starting with it.
bool carries(pid_t pid, const std::string &entry, bool prefix = false)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", int(pid));
    const auto block = readSmallFile(path, 8 << 20);
    if (!block)
        return false; // gone, or not ours to read
    size_t at = 0;
    while (at < block->size()) {
        size_t end = block->find('\0', at);
        if (end == std::string::npos)
            end = block->size();
        if ((prefix ? end - at >= entry.size() : end - at == entry.size())
            && block->compare(at, entry.size(), entry) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The alive processes of a run: those carrying its id (or, with `prefix`, any id starting so), while
// the leaders run those in their sessions or groups, and every descendant of any of them.
std::vector<ProcStat> membersOf(const std::string &entry, const std::set<pid_t> &leaders, bool prefix = false)
{
    const pid_t self = ::getpid();
    std::vector<ProcStat> alive;
    for (pid_t pid : allPids()) {
        if (pid == self)
            continue;
        if (auto s = readStat(pid); s && !isDead(*s))
            alive.push_back(*s);
    }
    std::set<pid_t> in;
    for (const ProcStat &s : alive) {
        const bool ofLeader = leaders.count(s.pid) || leaders.count(s.sid) || leaders.count(s.pgrp);
        if (ofLeader || carries(s.pid, entry, prefix))
            in.insert(s.pid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcStat &s : alive) {
            if (!in.count(s.pid) && in.count(s.ppid)) {
                in.insert(s.pid);
                grew = true;
            }
        }
    }
    std::vector<ProcStat> out;
    for (const ProcStat &s : alive) {
        if (in.count(s.pid))
            out.push_back(s);
    }
    return out;
}

// Signals exactly the process recorded, not one that took its pid since.
void signalExact(pid_t pid, unsigned long long start, int signal)
{
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0)
        return;
    if (const auto s = readStat(pid); s && s->start == start)
        ::pidfd_send_signal(fd, signal, nullptr, 0);
    ::close(fd);
}

// Stops the run's processes until no new one appears (a stopped process forks no more), then kills
// them all. Returns every process signalled. The leaders' sessions and groups count only while each
// leader's pid is still its own (pid → start time).
Known stopAndKill(const std::string &entry, const Known &leaders, bool prefix = false)
{
    std::set<pid_t> live;
    for (const auto &[pid, start] : leaders) {
        if (const auto s = readStat(pid); s && s->start == start)
            live.insert(pid);
    }
    Known seen;
    for (int round = 0; round < 50; ++round) {
        bool fresh = false;
        for (const ProcStat &s : membersOf(entry, live, prefix)) {
            fresh = seen.emplace(s.pid, s.start).second || fresh;
            signalExact(s.pid, s.start, SIGSTOP);
        }
        if (!fresh)
            break;
    }
    for (const auto &[pid, start] : seen)
        signalExact(pid, start, SIGKILL);
    for (pid_t leader : live)
        ::kill(-leader, SIGKILL);
    return seen;
}

// Waits until each process has ended (a zombie has), or until the deadline.
void waitEnded(const Known &processes, std::chrono::steady_clock::time_point deadline)
{
    std::vector<pollfd> fds;
    for (const auto &[pid, start] : processes) {
        const int fd = ::pidfd_open(pid, 0);
        if (fd < 0)
            continue; // already reaped
        if (const auto s = readStat(pid); s && s->start == start && !isDead(*s))
            fds.push_back(pollfd{fd, POLLIN, 0});
        else
            ::close(fd);
    }
    while (!fds.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const int n = ::poll(fds.data(), nfds_t(fds.size()), int(left.count()));
        if (n < 0 && errno != EINTR)
            break;
        for (auto it = fds.begin(); it != fds.end();) {
            if (it->revents != 0) {
                ::close(it->fd);
                it = fds.erase(it);
            } else
                ++it;
        }
    }
    for (const pollfd &p : fds)
        ::close(p.fd);
}

std::set<pid_t> leadersNow()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return r.leaders;
}

// The processes some pidfd of ours refers to: QProcess and the terminal hold one for each child
// they wait for.
std::set<pid_t> heldByPidfd()
{
    std::set<pid_t> held;
    forEachName("/proc/self/fdinfo", [&](const char *fd) {
        const std::string path = std::string("/proc/self/fdinfo/") + fd;
        const auto text = readSmallFile(path.c_str(), 4096);
        const size_t at = text ? text->find("\nPid:\t") : std::string::npos;
        if (at != std::string::npos)
            held.insert(pid_t(std::strtol(text->c_str() + at + 6, nullptr, 10)));
    });
    return held;
}

// Zombies re-parented to us from elsewhere. A child forked here without leaving our session may
// belong to code that waits by pid; one that left it (each command's first process, the terminal's
// shell) is waited for through a pidfd we hold. Any other came from a process that has ended.
void reapStrays(const std::set<pid_t> &leaders)
{
    const pid_t ourSession = ::getsid(0);
    std::optional<std::set<pid_t>> held; // read only when there is a zombie to judge
    for (pid_t pid : ourChildren()) {
        if (leaders.count(pid))
            continue;
        const auto s = readStat(pid);
        if (!s || s->state != 'Z' || s->sid == ourSession)
            continue;
        if (!held)
            held = heldByPidfd();
        if (!held->count(pid))
            ::waitpid(pid, nullptr, WNOHANG);
    }
}

// One pass over the recorded processes: waits for those that ended as our children and forgets those
// that are gone. Returns what is still to be waited for.
Known reapPass(Known known)
{
    const pid_t self = ::getpid();
    const std::set<pid_t> leaders = leadersNow();
    for (auto it = known.begin(); it != known.end();) {
        const auto s = readStat(it->first);
        if (leaders.count(it->first) || !s || s->start != it->second) {
            it = known.erase(it); // QProcess's own, or gone
            continue;
        }
        if (isDead(*s) && s->ppid == self && ::waitpid(it->first, nullptr, WNOHANG) != 0) {
            it = known.erase(it); // reaped (or, on ECHILD, by someone else)
            continue;
        }
        ++it;
    }
    reapStrays(leaders);
    return known;
}

// Records what the watched runs still have running and reaps what ended; forgets runs left empty.
void sweepNow()
{
    Registry &r = registry();
    if (r.sweeping.exchange(true))
        return;
    std::vector<std::pair<std::string, std::string>> watched; // run id, entry
    {
        std::lock_guard lock(r.mutex);
        for (const auto &[id, run] : r.runs) {
            if (run.watched)
                watched.emplace_back(id, run.entry);
        }
    }
    for (const auto &[id, entry] : watched) {
        Known found;
        for (const ProcStat &s : membersOf(entry, {}))
            found.emplace(s.pid, s.start);
        Known known;
        {
            std::lock_guard lock(r.mutex);
            const auto it = r.runs.find(id);
            if (it == r.runs.end())
                continue;
            known = it->second.known;
        }
        known.insert(found.begin(), found.end());
        known = reapPass(std::move(known));
        std::lock_guard lock(r.mutex);
        const auto it = r.runs.find(id);
        if (it == r.runs.end())
            continue;
        if (known.empty()) {
            ProcessLeftovers::unwatchGroup(it->second.group);
            r.runs.erase(it);
        } else
            it->second.known = std::move(known);
    }
    if (watched.empty())
        reapStrays(leadersNow());
    r.sweeping = false;
}

void sweepSoon()
{
    if (registry().ended)
        return;
    (void)QtConcurrent::run(reaperPool(), &sweepNow);
}

void endAllAtExit()
{
    ProcessReaper::endAllNow();
}

} // namespace

void ProcessReaper::becomeSubreaper()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        std::atexit(&endAllAtExit);
        ProcessLeftovers::start();
    });
    // The loop-bound parts need the application object and its thread.
    static bool hooked = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (hooked || !app || QThread::currentThread() != app->thread())
        return;
    hooked = true;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { endAllNow(); });
    auto *sweep = new QTimer(app);
    sweep->setInterval(kSweepInterval);
    QObject::connect(sweep, &QTimer::timeout, app, [] { sweepSoon(); });
    sweep->start();
}

QString ProcessReaper::newRunId()
{
    return QStringLiteral("%1.%2").arg(::getpid()).arg(++registry().next);
}

void ProcessReaper::started(QString runId, qint64 leaderPid)
{
    const std::string id = runId.toStdString();
    const auto stat = readStat(pid_t(leaderPid));
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.leaders.insert(pid_t(leaderPid));
    Run &run = r.runs[id];
    run.entry = entryFor(id);
    run.leader = pid_t(leaderPid);
    run.leaderStart = stat ? stat->start : 0;
    run.group = pid_t(leaderPid); // each run leads its own session
    ProcessLeftovers::watchGroup(leaderPid);
}

void ProcessReaper::finished(QString runId, qint64 leaderPid, bool ended)
{
    const std::string id = runId.toStdString();
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        r.leaders.erase(pid_t(leaderPid));
        if (!ended) {
            Run &run = r.runs[id];
            run.entry = entryFor(id);
            run.leader = 0;
            run.watched = true;
        }
    }
    // Records what is left while it is still alive, and reaps what came back to us with the leader's end.
    sweepSoon();
}

QCoro::Task<void> ProcessReaper::endRun(QString runId, qint64 leaderPid)
{
    const std::string id = runId.toStdString();
    const std::string entry = entryFor(id);
    unsigned long long leaderStart = 0;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        leaderStart = r.runs[id].leaderStart;
    }
    const auto kill = [entry, leaders = Known{{pid_t(leaderPid), leaderStart}}] {
        return stopAndKill(entry, leaders);
    };
    Known known = co_await onReaperThread(kill);
    known.erase(pid_t(leaderPid));
    if (!known.empty()) {
        const auto reap = [known] {
            waitEnded(known, std::chrono::steady_clock::now() + kEndWait);
            return reapPass(known);
        };
        known = co_await onReaperThread(reap);
    }
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (known.empty()) {
        if (const auto it = r.runs.find(id); it != r.runs.end()) {
            ProcessLeftovers::unwatchGroup(it->second.group);
            r.runs.erase(it);
        }
    } else { // killed, yet not gone: the sweep keeps waiting for them
        Run &run = r.runs[id];
        run.known.insert(known.begin(), known.end());
        run.watched = true;
    }
}

void ProcessReaper::endAllNow()
{
    Registry &r = registry();
    r.ended = true;
    Known leaders;
    Known all;
    {
        std::lock_guard lock(r.mutex);
        for (const auto &[id, run] : r.runs) {
            all.insert(run.known.begin(), run.known.end());
            if (run.leader > 0)
                leaders.emplace(run.leader, run.leaderStart);
        }
        r.runs.clear();
    }
    // Every run this instance ever started, also those already forgotten: what one pass misses, or
    // what starts while it runs, the next finds. Done once a pass finds nothing, or at the deadline.
    const std::string ours = entryFor(std::to_string(::getpid()) + '.');
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (;;) {
        const Known killed = stopAndKill(ours, leaders, true);
        if (killed.empty())
            break;
        all.insert(killed.begin(), killed.end());
        waitEnded(killed, deadline);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    for (const auto &[leader, start] : leaders)
        all.erase(leader); // their QProcess reaps them
    // Everything killed has ended, so whatever it leaves has come back to us: one pass reaps it all.
    (void)reapPass(std::move(all));
}

} // namespace kv
