#include "core/terminal/terminal_session.h"

#include "core/process/process_leftovers.h"
#include "core/process/process_reaper.h"
#include "core/process/tool_environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <string>
#include <vector>

namespace kv {

namespace {

// Small enough that one chunk through the emulator stays well inside a slice.
constexpr std::size_t kReadChunk = 16 * 1024;
// Per wake of the event loop, so a flood still lets the window paint.
constexpr std::size_t kReadPerWake = 1024 * 1024;
constexpr qint64 kReadSliceMs = 4;

bool localeInstalled(const char *name)
{
    locale_t l = ::newlocale(LC_ALL_MASK, name, locale_t(nullptr));
    if (!l)
        return false;
    ::freelocale(l);
    return true;
}

int exitCodeOf(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Waits for a disposed shell after its hang-up, kills its group when it lingers, and reaps it.
// Lives on its own: the session is gone by then.
class ShellReaper : public QObject {
public:
    ShellReaper(pid_t pid, int pidfd) : QObject(QCoreApplication::instance()), m_pid(pid), m_pidfd(pidfd)
    {
        if (m_pidfd >= 0) {
            auto *n = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(n, &QSocketNotifier::activated, this, &ShellReaper::poll);
        }
        auto *tick = new QTimer(this);
        connect(tick, &QTimer::timeout, this, &ShellReaper::poll);
        tick->start(100);
        QTimer::singleShot(3000, this, [this] {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
        });
        poll();
    }
    ~ShellReaper() override
    {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }

private:
    void poll()
    {
        if (m_done)
            return;
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0)
            return;
        m_done = true;
        deleteLater();
    }
    pid_t m_pid;
    int m_pidfd;
    bool m_done = false;
};

std::vector<char *> pointersTo(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

TerminalSession::TerminalSession(QString cwd, QString preferredShell, QObject *parent)
    : QObject(parent), m_cwd(std::move(cwd)), m_shell(shellFor(preferredShell))
{
    m_terminal.outputSink = [this](const char *bytes, std::size_t length) { send(bytes, length); };
    start();
}

TerminalSession::~TerminalSession() { dispose(); }

QString TerminalSession::shellFor(const QString &preferred)
{
    if (!preferred.isEmpty() && QFileInfo(preferred).isExecutable())
        return preferred;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell)
        return QString::fromLocal8Bit(pw->pw_shell);
    const QString fromEnv = qEnvironmentVariable("SHELL");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStringLiteral("/bin/sh");
}

QStringList TerminalSession::shellEnvironment()
{
    QMap<QString, QString> env = toolEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    env.insert(QStringLiteral("CLICOLOR"), QStringLiteral("1"));
    env.insert(QStringLiteral("FORCE_COLOR"), QStringLiteral("1"));
    QString lang = qEnvironmentVariable("LANG");
    if (lang.isEmpty())
        lang = localeInstalled("en_GB.UTF-8") ? QStringLiteral("en_GB.UTF-8") : QStringLiteral("C.UTF-8");
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("KORVANE"), QStringLiteral("1"));
    env.remove(QStringLiteral("NO_COLOR"));
    env.remove(QStringLiteral("CI"));
    QStringList out;
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        out << it.key() + QLatin1Char('=') + it.value();
    return out;
}

void TerminalSession::start()
{
    m_exitCode.reset();

    // Everything the child needs is made here: after fork it only changes folder, closes and execs.
    QString dir;
    if (QFileInfo(m_cwd).isDir())
        dir = m_cwd;
    else
        dir = qEnvironmentVariable("HOME"); // empty: stays in our own folder
    const std::string dirBytes = dir.toStdString();
    const bool changeDir = !dir.isEmpty();
    std::vector<std::string> argv{m_shell.toStdString(), "-l"};
    std::vector<std::string> envp;
    const QString runIdPrefix = QString::fromLatin1(ProcessReaper::kRunIdVariable) + QLatin1Char('=');
    for (const QString &entry : shellEnvironment()) {
        if (!entry.startsWith(runIdPrefix))
            envp.push_back(entry.toStdString());
    }
    // Marks the shell and all it starts, so that they die with the application however it ends.
    ProcessLeftovers::start();
    envp.push_back(std::string(ProcessReaper::kRunIdVariable) + '=' + ProcessReaper::newRunId().toStdString());
    const pid_t parent = ::getpid();
    std::vector<char *> argvPtrs = pointersTo(argv);
    std::vector<char *> envpPtrs = pointersTo(envp);
    const std::string program = argv.front();

    winsize size{};
    size.ws_row = static_cast<unsigned short>(m_terminal.rows());
    size.ws_col = static_cast<unsigned short>(m_terminal.columns());

    // Closed by the exec: until then the child is a copy of this process with its signal
    // handlers, so nothing may signal it before the read below returns.
    int execPipe[2] = {-1, -1};
    if (::pipe2(execPipe, O_CLOEXEC) != 0)
        throw TerminalError(QStringLiteral("Could not open a pseudo-terminal: ") + QString::fromLocal8Bit(std::strerror(errno)));
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        const int error = errno;
        ::close(execPipe[0]);
        ::close(execPipe[1]);
        throw TerminalError(QStringLiteral("Could not open a pseudo-terminal: ") + QString::fromLocal8Bit(std::strerror(error)));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (changeDir)
            (void)::chdir(dirBytes.c_str());
        // Every inherited descriptor closes at the exec, the exec pipe with them.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(program.c_str(), argvPtrs.data(), envpPtrs.data());
        ::_exit(127);
    }
    ::close(execPipe[1]);
    char ignored;
    while (::read(execPipe[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(execPipe[0]);

    m_master = master;
    m_pid = pid;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { (void)readOutput(); });

    m_pidfd = ::pidfd_open(pid, 0);
    if (m_pidfd >= 0) {
        ::fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &TerminalSession::childChanged);
    } else {
        m_exitPoll = new QTimer(this);
        connect(m_exitPoll, &QTimer::timeout, this, &TerminalSession::childChanged);
        m_exitPoll->start(200);
    }
    Q_EMIT exitCodeChanged();
}

std::size_t TerminalSession::readOutput()
{
    if (m_master < 0 || (m_readNotifier && !m_readNotifier->isEnabled()))
        return 0;
    static thread_local std::vector<char> chunk(kReadChunk);
    std::size_t total = 0;
    bool ended = false;
    m_terminal.beginBatch();
    QElapsedTimer batch;
    batch.start();
    // A slice of a few milliseconds per wake: in a flood the loop comes back at once for the
    // rest, and keys, resizes and paints get their turn in between.
    while (total < kReadPerWake && !batch.hasExpired(kReadSliceMs)) {
        const ssize_t n = ::read(m_master, chunk.data(), chunk.size());
        if (n > 0) {
            m_terminal.write(chunk.data(), std::size_t(n));
            total += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // In a flood the writer refills the terminal within a fraction of a millisecond: keep
        // reading within the slice rather than going back to the loop for every 4 KB.
        if (n < 0 && errno == EAGAIN && total > 0) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0)
                continue;
            break;
        }
        // EIO or end of file: every slave side is closed; the exit comes through the pidfd.
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    m_terminal.endBatch();
    if (ended && m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (total > 0)
        Q_EMIT updated();
    return total;
}

void TerminalSession::childChanged()
{
    if (m_pid <= 0 || m_disposed)
        return;
    int status = 0;
    const pid_t done = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    if (done == 0)
        return;
    // Whatever the shell wrote before it ended goes above the exit line.
    while (readOutput() > 0) {
    }
    const int code = done < 0 ? 0 : exitCodeOf(status);
    m_pid = 0;
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    if (m_exitPoll)
        m_exitPoll->stop();
    m_exitCode = code;
    const QByteArray line = "\r\n[shell exited with code " + QByteArray::number(code) + "]\r\n";
    m_terminal.write(line);
    // The terminal stays open (as a finished pty) until a restart or dispose.
    Q_EMIT updated();
    Q_EMIT exitCodeChanged();
}

void TerminalSession::send(const char *bytes, std::size_t length)
{
    if (m_master < 0 || length == 0)
        return;
    m_pendingInput.append(bytes, qsizetype(length));
    flushInput();
}

void TerminalSession::flushInput()
{
    while (m_master >= 0 && !m_pendingInput.isEmpty()) {
        const ssize_t n = ::write(m_master, m_pendingInput.constData(), std::size_t(m_pendingInput.size()));
        if (n > 0) {
            m_pendingInput.remove(0, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writeNotifier) {
                m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
                connect(m_writeNotifier, &QSocketNotifier::activated, this, &TerminalSession::flushInput);
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_pendingInput.clear(); // the shell is gone
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void TerminalSession::closeMaster()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
    delete m_exitPoll;
    m_exitPoll = nullptr;
    m_pendingInput.clear();
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void TerminalSession::restart()
{
    if (m_disposed || isRunning())
        return;
    closeMaster();
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    m_pid = 0;
    m_exitCode.reset();
    m_terminal.write("\r\n", 2);
    Q_EMIT updated();
    try {
        start();
    } catch (...) {
        Q_EMIT exitCodeChanged();
        throw;
    }
}

void TerminalSession::clear()
{
    m_terminal.clear();
    Q_EMIT updated();
}

void TerminalSession::resize(int rows, int columns)
{
    m_terminal.resize(rows, columns);
    if (m_master >= 0) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(m_terminal.rows());
        size.ws_col = static_cast<unsigned short>(m_terminal.columns());
        ::ioctl(m_master, TIOCSWINSZ, &size);
    }
    Q_EMIT updated();
}

void TerminalSession::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    const pid_t pid = pid_t(m_pid);
    if (pid > 0) {
        // The shell leads its own session and group; its jobs get the hang-up from it and the
        // closed terminal.
        ::kill(-pid, SIGHUP);
        ::kill(pid, SIGHUP);
        ::kill(pid, SIGCONT);
    }
    closeMaster();
    if (pid > 0) {
        new ShellReaper(pid, m_pidfd);
        m_pidfd = -1;
    } else if (m_pidfd >= 0) {
        ::close(m_pidfd);
        m_pidfd = -1;
    }
    m_pid = 0;
}

} // namespace kv
