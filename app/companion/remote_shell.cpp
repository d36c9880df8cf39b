/*
 * Runs an install command on another machine through a child ssh process and streams its output
 * back line by line. installPackage hands over to the runInstall coroutine, which checks the
 * target, starts one SshRun and then takes turns between waiting for it and yielding the lines it
 * has queued. SshRun turns process signals into that queue and wakes the single waiting coroutine
 * through the event loop. Once the process is over, a cancel, a failed start or a nonzero exit
 * code becomes an exception, checked in that order.
 */
#include "companion/remote_shell.h"

#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QStringDecoder>

#include <coroutine>
#include <deque>

namespace kv {

// m_what is made from m_message, not from the parameter, which is already moved from by then. It
// keeps the UTF-8 bytes alive for the pointer that what() returns.
RemoteShellException::RemoteShellException(QString message)
    : m_message(std::move(message))
    , m_what(m_message.toUtf8())
{
}

namespace {

// One ssh run. Both output channels are read and standard input is written on the event loop,
// so a remote side that prints a lot before it reads cannot block the run. When the listener goes
// away the run is left to finish on its own and then deletes itself.
class SshRun : public QObject {
public:
    SshRun(const QString &program, const QStringList &arguments, QByteArray input)
        : m_input(std::move(input))
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // The archive is handed over only once the process runs. After write() the process has its
        // own buffer, so m_input can be emptied.
        connect(&m_process, &QProcess::started, this, [this] {
            m_process.write(m_input);
            m_input.clear();
            m_process.closeWriteChannel(); // queued behind the data; failures show in the exit code
        });
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { take(false); });
        connect(&m_process, &QProcess::readyReadStandardError, this, [this] { take(true); });
        // Only a failed start goes without a finished signal. Other errors, such as a crash, are
        // followed by it, and ending the run here as well would end it twice.
        connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                m_startError = m_process.errorString();
                end();
            }
        });
        // The order matters: read what is left in both channels, then push last lines that had no
        // newline, and only then mark the end. The reader stops at an ended run with an empty
        // queue, so a line pushed later would be lost.
        connect(&m_process, &QProcess::finished, this, [this] {
            take(false);
            take(true);
            flush(m_outRest, false);
            flush(m_errRest, true);
            end();
        });
        // Comes after all the connects, because a failure to start can already be signalled from
        // inside this call.
        m_process.start();
    }

    // Ends ssh now; the run ends as its process does.
    void stop() { m_process.kill(); }

    // The listener is gone: finish quietly.
    void detach()
    {
        // The handle points into a coroutine that is being destroyed, so it is dropped first and a
        // wake already posted finds nothing to resume. If the run has ended, end() will not come
        // again and the object must delete itself here.
        m_waiter = {};
        m_detached = true;
        if (m_ended)
            deleteLater();
    }

    [[nodiscard]] bool hasLine() const { return !m_lines.empty(); }
    QString takeLine()
    {
        QString line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }
    [[nodiscard]] bool ended() const { return m_ended; }
    [[nodiscard]] const std::optional<QString> &startError() const { return m_startError; }
    // A killed or crashed ssh has no exit code of its own. It counts as 255, the code ssh uses for
    // its own failures, so describeExit treats both alike.
    [[nodiscard]] int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : 255; }
    [[nodiscard]] const QStringList &errorLines() const { return m_errorLines; }

    struct Awaiter {
        SshRun *run;
        // Once the run has ended nothing wakes a waiter any more, so suspending then would hang
        // for good.
        bool await_ready() const noexcept { return run->hasLine() || run->m_ended; }
        // There is one slot: a second coroutine waiting at the same time would replace the first,
        // which would never resume.
        void await_suspend(std::coroutine_handle<> h) noexcept { run->m_waiter = h; }
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Awaiter next() { return Awaiter{this}; }

private:
    QProcess m_process;
    QByteArray m_input;
    // One decoder for each channel, kept between reads, so a UTF-8 character split over two reads
    // still comes out whole.
    QStringDecoder m_outDecoder{QStringDecoder::Utf8};
    QStringDecoder m_errDecoder{QStringDecoder::Utf8};
    QString m_outRest;
    QString m_errRest;
    std::deque<QString> m_lines;
    QStringList m_errorLines;
    std::optional<QString> m_startError;
    bool m_ended = false;
    bool m_detached = false;
    bool m_wakePosted = false;
    std::coroutine_handle<> m_waiter;

    // Adds the new text to the channel's unfinished rest and pushes each complete line. With
    // "ab\ncd" it pushes "ab", start becomes 3, and "cd" stays until its newline or the flush at
    // the end.
    void take(bool error)
    {
        const QByteArray bytes = error ? m_process.readAllStandardError() : m_process.readAllStandardOutput();
        if (bytes.isEmpty())
            return;
        QString &rest = error ? m_errRest : m_outRest;
        rest += (error ? m_errDecoder : m_outDecoder).decode(bytes);
        qsizetype start = 0;
        for (qsizetype nl = rest.indexOf(QLatin1Char('\n')); nl >= 0; nl = rest.indexOf(QLatin1Char('\n'), start)) {
            QString line = rest.mid(start, nl - start);
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            push(std::move(line), error);
            start = nl + 1;
        }
        rest.remove(0, start);
    }

    // An empty rest pushes nothing, so output that ends in a newline gets no extra blank line.
    void flush(QString &rest, bool error)
    {
        if (!rest.isEmpty())
            push(std::exchange(rest, QString()), error);
    }

    void push(QString line, bool error)
    {
        if (m_detached)
            return;
        // Error lines are kept a second time because the reader takes them out of m_lines, while
        // describeExit needs them after the end.
        if (error)
            m_errorLines << line;
        m_lines.push_back(std::move(line));
        wake();
    }

    void end()
    {
        m_ended = true;
        if (m_detached) {
            deleteLater();
            return;
        }
        wake();
    }

    // Resumes the waiter from the event loop, not from inside a process signal, as the resumed
    // coroutine may drop this run. Many lines from one read cause one resume. The handle is taken
    // out before resuming, since the coroutine may store a new one while it runs.
    void wake()
    {
        if (!m_waiter || m_wakePosted)
            return;
        m_wakePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_wakePosted = false;
                if (auto h = std::exchange(m_waiter, {}))
                    h.resume();
            },
            Qt::QueuedConnection);
    }
};

// Lets a unique_ptr own the run without deleting it: dropping the pointer only detaches.
struct SshRunDetacher {
    void operator()(SshRun *run) const { run->detach(); }
};

// The body starts with the first iteration, so a bad target is reported there and not at the call.
// The parameters are taken by value because they must live in the coroutine's frame.
QCoro::AsyncGenerator<QString> runInstall(QString sshPath, QStringList arguments, QByteArray archive, QString target,
                                          CancellationTokenPtr stop)
{
    if (!RemoteShell::isValidTarget(target))
        throw RemoteShellException(QStringLiteral("The SSH target must look like user@host."));
    std::unique_ptr<SshRun, SshRunDetacher> run(
        new SshRun(sshPath, RemoteShell::sshArgs(target, RemoteShell::installCommand(arguments)), std::move(archive)));
    const QPointer<SshRun> running(run.get());
    const CancellationToken::Remover stopListening = stop ? stop->onCancel([running] {
        if (running)
            running->stop();
    }) : CancellationToken::Remover{};
    // Declared after run and so destroyed before it: the cancel listener is gone by the time the
    // run is detached, and a later cancel cannot kill a run left to finish.
    const auto forget = qScopeGuard([&stopListening] {
        if (stopListening)
            stopListening();
    });
    for (;;) {
        co_await run->next();
        while (run->hasLine()) {
            QString line = run->takeLine();
            co_yield line;
        }
        // More lines may arrive while the consumer holds one, so the end counts only with an empty
        // queue.
        if (run->ended() && !run->hasLine())
            break;
    }
    // Comes before the exit code, because the killed ssh would otherwise be reported as an
    // unreachable server. A cancel also wins over a run that managed to exit with 0.
    if (stop && stop->cancelled())
        throw RemoteShellException(QString::fromLatin1(RemoteShell::kInstallCancelled));
    // A process that never started has no meaningful exit code, so this must be asked first.
    if (run->startError())
        throw RemoteShellException(QStringLiteral("Could not start ssh: ") + *run->startError());
    if (const int code = run->exitCode(); code != 0)
        throw RemoteShellException(RemoteShell::describeExit(code, run->errorLines()));
}

} // namespace

RemoteShell::RemoteShell(QString sshPath)
    : m_sshPath(std::move(sshPath))
{
}

QCoro::AsyncGenerator<QString> RemoteShell::installPackage(QStringList arguments, QByteArray archive, QString target,
                                                           CancellationTokenPtr stop) const
{
    return runInstall(m_sshPath, std::move(arguments), std::move(archive), std::move(target), std::move(stop));
}

// The "--" after the target keeps ssh from reading the command as more options. The command is a
// single argument that the remote shell parses, which is why installCommand quotes its words.
QStringList RemoteShell::sshArgs(const QString &target, const QString &command)
{
    // No prompts, a bounded connect, trust on first use only (a changed host key is refused).
    return {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10"),
            QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"), QStringLiteral("-T"), target,
            QStringLiteral("--"), command};
}

// For example, it's becomes 'it'\''s'. An empty word becomes '' and so still counts as an
// argument.
QString RemoteShell::shellQuote(const QString &word)
{
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Each step runs only if the one before succeeded. tar reads the archive from standard input, and
// the ~ stays outside quotes so that the remote shell expands it.
QString RemoteShell::installCommand(const QStringList &arguments)
{
    QStringList words;
    for (const QString &a : arguments)
        words << shellQuote(a);
    return QStringLiteral("mkdir -p ~/korvaneServer && tar xzf - -C ~/korvaneServer && chmod +x "
                          "~/korvaneServer/mini/install.sh ~/korvaneServer/mini/korvaneServer && "
                          "~/korvaneServer/mini/install.sh ")
        + words.join(QLatin1Char(' '));
}

QString RemoteShell::describeExit(int code, const QStringList &errorLines)
{
    const QString text = errorLines.join(QLatin1Char('\n')).trimmed();
    const QString lower = text.toLower();
    // Only ssh's own exit code says that ssh failed; an installer may print anything.
    if (code == 255) {
        if (lower.contains(QLatin1String("permission denied")) || lower.contains(QLatin1String("publickey")))
            return QStringLiteral("The server refused the SSH login. Turn on Tailscale SSH there with: sudo tailscale set --ssh");
        QString sentence = QStringLiteral("SSH could not reach the server. Is Tailscale connected on both ends and Tailscale SSH turned on there?");
        if (!text.isEmpty())
            sentence += QStringLiteral(" (") + text + QLatin1Char(')');
        return sentence;
    }
    if (code == 124)
        return QStringLiteral("The command on the server did not finish in time.");
    // 127 is the shell's code for a command it cannot find.
    if (code == 127)
        return QStringLiteral("korvaneServer is not installed on the server.");
    QString sentence = QStringLiteral("The installer exited with code %1.").arg(code);
    if (!text.isEmpty())
        sentence += QLatin1Char(' ') + text;
    return sentence;
}

bool RemoteShell::isValidTarget(const QString &target)
{
    if (target.isEmpty() || target.startsWith(QLatin1Char('-')) || target.startsWith(QLatin1Char('@')))
        return false;
    // Both sides must be there: "a@" has at 1 and size 2, so it is refused, while "a@b" passes.
    const qsizetype at = target.indexOf(QLatin1Char('@'));
    if (at < 0 || at + 1 >= target.size())
        return false;
    // Format characters are invisible, so a target holding one would not be what it looks like.
    for (const QChar c : target) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    }
    return true;
}

std::shared_ptr<RemoteShell> RemoteShellHolder::build(Ref)
{
    return std::make_shared<RemoteShell>(QStringLiteral("/usr/bin/ssh"));
}

const NotifierProvider<RemoteShellHolder> remoteShellProvider{QStringLiteral("remoteShellProvider")};

} // namespace kv
