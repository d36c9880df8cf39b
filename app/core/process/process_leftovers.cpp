/*
 * Keeps processes and temporary folders of a run from outliving the application, even when it is
 * killed. ProcessLeftovers::start() removes folders of dead instances, then forks a watcher that
 * blocks on a pipe whose write end the application holds. watchGroup() and unwatchGroup() send
 * process groups through that pipe; when it closes, the watcher kills the remaining groups, hunts
 * through /proc for stragglers and deletes the instance folder. Groups sent before start() are
 * dropped, so it has to run first. RunTempFolder places each temporary folder inside the instance
 * folder, which puts it within reach of both cleanups.
 */
#include "core/process/process_leftovers.h"

#include "core/process/process_reaper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv {

namespace {

// Eight bytes, far below the size up to which pipe writes are atomic, so messages arrive whole and
// do not mix even when several threads send.
struct WatchMessage {
    std::int32_t add;
    std::int32_t group;
};

// Groups beyond this are not recorded; their processes can then be found only by the marker in
// their environment.
constexpr int kMaxGroups = 4096;
constexpr int kKillRounds = 50;

// Made before the fork: the watcher only reads them.
char g_marker[64];         // "KORVANE_RUN_ID=<our pid>."
// Stays empty when the path does not fit, and the watcher then deletes nothing.
char g_instanceDir[4096];  // removed once the runs are dead
int g_watchFd = -1;        // the write end, ours alone
std::int32_t g_groups[kMaxGroups];
// Static because the watcher may not allocate memory after the fork. Holds up to 262144 bytes of
// one process's environment.
char g_buffer[1 << 18];

// The start time (clock ticks after boot) of a process, 0 when it is gone.
unsigned long long startTimeOf(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    // The command name in parentheses may itself contain spaces and ")", so the fields are counted
    // from the last one.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    // The text after ") " starts with field 3, the state, so the start time, field 22, is at index
    // 22 - 3 = 19.
    const QList<QByteArray> fields = text.mid(close + 2).split(' '); // fields[0] is field 3
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

// --- The watcher: after fork, in a copy of a threaded process, so only async-signal-safe calls. ---

bool startsWith(const char *text, size_t length, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Looks for an environment entry that begins with g_marker. A process whose environment cannot be
// opened counts as not ours.
bool carriesMarker(const char *procPath)
{
    const int fd = ::open(procPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t length = 0;
    for (;;) {
        // One read may return only part of the environment, so reading goes on until the end or a
        // full buffer.
        const ssize_t n = ::read(fd, g_buffer + length, sizeof g_buffer - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += size_t(n);
        if (length == sizeof g_buffer)
            break;
    }
    ::close(fd);
    for (size_t at = 0; at < length;) {
        const char *entry = g_buffer + at;
        const size_t left = length - at;
        const void *end = std::memchr(entry, '\0', left);
        const size_t entryLength = end ? size_t(static_cast<const char *>(end) - entry) : left;
        if (startsWith(entry, entryLength, g_marker))
            return true;
        // Steps over the entry and its terminating zero, so the comparison happens only at the
        // start of a variable and not inside another one's value.
        at += entryLength + 1;
    }
    return false;
}

// Moves p past the number, so repeated calls read successive fields.
long parseNumber(const char *&p)
{
    while (*p == ' ')
        ++p;
    long value = 0;
    bool negative = *p == '-';
    if (negative)
        ++p;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + (*p++ - '0');
    return negative ? -value : value;
}

// State, group and session of a process from /proc/<pid>/stat; false when it is gone.
bool readStat(const char *procPath, char *state, long *group, long *session)
{
    const int fd = ::open(procPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // For "1234 (a) b) S 1 1200 1200" the last ")" is the one before S, giving state S, parent 1,
    // group 1200 and session 1200.
    const char *close = nullptr;
    for (const char *p = text; *p; ++p) {
        if (*p == ')')
            close = p;
    }
    if (!close || close[1] != ' ')
        return false;
    const char *p = close + 2;
    *state = *p++;
    (void)parseNumber(p); // parent
    *group = parseNumber(p);
    *session = parseNumber(p);
    return true;
}

void formatPath(char *out, size_t size, const char *name, const char *leaf)
{
    // "/proc/" + name + "/" + leaf, without snprintf (not async-signal-safe).
    size_t at = 0;
    // The name "1234" and the leaf "stat" give "/proc/1234/stat". Longer text is cut to leave room
    // for the final zero.
    for (const char *part : {"/proc/", name, "/", leaf}) {
        for (const char *c = part; *c && at + 1 < size; ++c)
            out[at++] = *c;
    }
    out[at] = '\0';
}

// One pass over /proc: kills every live process of ours. True when it found one.
bool killPass(const std::int32_t *groups, int count, pid_t self)
{
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool found = false;
    alignas(8) char entries[16384];
    for (;;) {
        // The raw system call, because opendir and readdir may allocate memory.
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // The layout in which the kernel returns directory entries. The name runs on past its
            // declared size, and length covers the whole record, so it leads to the next one.
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const Entry *>(entries + at);
            at += e->length;
            // Only process folders have names that start with a digit.
            if (e->name[0] < '1' || e->name[0] > '9')
                continue;
            long pid = 0;
            for (const char *c = e->name; *c >= '0' && *c <= '9'; ++c)
                pid = pid * 10 + (*c - '0');
            // The watcher has to survive for the later passes and the folder removal.
            if (pid == self)
                continue;
            char path[64];
            formatPath(path, sizeof path, e->name, "stat");
            char state = '?';
            long group = 0;
            long session = 0;
            // A zombie is already dead but stays listed until its parent collects it. Counting it
            // would make every pass look unfinished.
            if (!readStat(path, &state, &group, &session) || state == 'Z' || state == 'X')
                continue;
            bool ours = false;
            // The session catches a child that moved to a new group within a session the run's
            // leader started. A child that left the session too is looked for by its marker.
            for (int i = 0; i < count && !ours; ++i)
                ours = groups[i] == group || groups[i] == session;
            if (!ours) {
                formatPath(path, sizeof path, e->name, "environ");
                ours = carriesMarker(path);
            }
            if (ours) {
                ::kill(pid_t(pid), SIGKILL);
                found = true;
            }
        }
    }
    ::close(dir);
    return found;
}

// The watcher's whole life; it ends in execve or _exit and must not return into the copied
// application. Its own copy of the pipe's write end is closed along with all other descriptors
// above 2, otherwise the read below would never see the end of the pipe.
[[noreturn]] void watch(int readFd)
{
    ::setsid(); // out of the application's group: a Ctrl+C there must not end the watcher first
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Ignored signals stay ignored through execve, so rm at the end is protected as well.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM})
        ::sigaction(s, &ignore, nullptr);
    // Handlers and the signal mask are inherited through fork; the application's SIGCHLD handler
    // must not run in this copy.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Keeping the application's output open would make a program reading it wait for the watcher's
    // end too.
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    ::dup2(readFd, STDIN_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);

    int count = 0;
    for (;;) {
        WatchMessage m{};
        const ssize_t n = ::read(STDIN_FILENO, &m, sizeof m);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof m))
            break; // the application is gone
        if (m.add) {
            if (count < kMaxGroups)
                g_groups[count++] = m.group;
        } else {
            for (int i = 0; i < count; ++i) {
                if (g_groups[i] == m.group) {
                    // The last group fills the gap, as order does not matter: removing 10 from 10,
                    // 20, 30 leaves 30, 20.
                    g_groups[i] = g_groups[--count];
                    break;
                }
            }
        }
    }
    // A negative number addresses a whole group, so known groups are hit at once, before the
    // slower scan.
    for (int i = 0; i < count; ++i)
        ::kill(-g_groups[i], SIGKILL);
    const pid_t self = ::getpid();
    // A process can fork while a pass is under way, so passes repeat until one finds nothing, at
    // most 50 times.
    for (int round = 0; round < kKillRounds && killPass(g_groups, count, self); ++round) {
    }
    // rm replaces the watcher, and "--" keeps the path from being read as an option.
    if (g_instanceDir[0] == '/') {
        char rm[] = "rm";
        char force[] = "-rf";
        char dashes[] = "--";
        char *argv[] = {rm, force, dashes, g_instanceDir, nullptr};
        char *envp[] = {nullptr};
        ::execve("/bin/rm", argv, envp);
    }
    ::_exit(0);
}

void send(bool add, qint64 group)
{
    // Zero or less is refused because the watcher negates the number for kill, where 0 would mean
    // its own group.
    if (g_watchFd < 0 || group <= 0)
        return;
    const WatchMessage m{add ? 1 : 0, std::int32_t(group)};
    // Only an interrupted write is repeated. A full pipe ends the loop and the message is dropped,
    // so the caller is not held up.
    while (::write(g_watchFd, &m, sizeof m) < 0 && errno == EINTR) {
    }
}

} // namespace

QString ProcessLeftovers::root()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QStringLiteral("/korvane/runs");
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/korvane/runs");
}

QString ProcessLeftovers::instanceFolder()
{
    // The start time tells a reused pid apart: pid 1234 started at tick 567890 gives
    // "1234-567890", and a later process 1234 gets another name.
    static const QString folder = root() + QStringLiteral("/%1-%2").arg(::getpid()).arg(startTimeOf(::getpid()));
    return folder;
}

void ProcessLeftovers::sweep()
{
    const QDir dir(root());
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const qsizetype dash = name.indexOf(QLatin1Char('-'));
        bool pidOk = false;
        bool startOk = false;
        const long pid = name.left(dash).toLong(&pidOk);
        const unsigned long long start = name.mid(dash + 1).toULongLong(&startOk);
        // Folders not named in the pid-start form are left alone.
        if (dash <= 0 || !pidOk || !startOk)
            continue;
        if (pid == ::getpid() || startTimeOf(pid) == start)
            continue; // alive (or ours)
        QDir(dir.filePath(name)).removeRecursively();
    }
}

void ProcessLeftovers::start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sweep();
        // The closing dot keeps pid 123 from matching a marker of pid 1234.
        std::snprintf(g_marker, sizeof g_marker, "%s=%d.", ProcessReaper::kRunIdVariable, int(::getpid()));
        const QByteArray folder = QFile::encodeName(instanceFolder());
        if (size_t(folder.size()) < sizeof g_instanceDir)
            std::memcpy(g_instanceDir, folder.constData(), size_t(folder.size()) + 1);
        int fds[2] = {-1, -1};
        // If the pipe or the fork fails, g_watchFd stays -1 and sending does nothing; runs go on
        // without a watcher. Close-on-exec keeps started programs from holding the write end open
        // after the application is gone.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0)
            watch(fds[0]);
        ::close(fds[0]);
        if (pid < 0) {
            ::close(fds[1]);
            return;
        }
        // A watcher that stops reading must never block a run's start.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        g_watchFd = fds[1];
    });
}

void ProcessLeftovers::watchGroup(qint64 group)
{
    send(true, group);
}

// Needed once a group has ended: its number may be given to unrelated processes, which the watcher
// would otherwise kill.
void ProcessLeftovers::unwatchGroup(qint64 group)
{
    send(false, group);
}

RunTempFolder::RunTempFolder(std::unique_ptr<QTemporaryDir> dir) : m_dir(std::move(dir)) {}

// Destroying the QTemporaryDir deletes the folder and its contents.
RunTempFolder::~RunTempFolder() = default;

std::shared_ptr<RunTempFolder> RunTempFolder::create()
{
    const QString instance = ProcessLeftovers::instanceFolder();
    // mkpath also succeeds for an existing folder, so each call sets access for the owner alone
    // again.
    if (!QDir().mkpath(instance)
        || !QFile::setPermissions(instance, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw std::runtime_error(("Could not create the folder " + instance).toStdString());
    auto dir = std::make_unique<QTemporaryDir>(instance + QStringLiteral("/run-XXXXXX"));
    if (!dir->isValid())
        throw std::runtime_error(("Could not create a temporary folder: " + dir->errorString()).toStdString());
    return std::shared_ptr<RunTempFolder>(new RunTempFolder(std::move(dir)));
}

// Valid only while this object lives, so a run has to hold the shared pointer for as long as it
// uses the folder.
QString RunTempFolder::path() const
{
    return m_dir->path();
}

} // namespace kv
