/*
 * Runs a child program as a coroutine and reports its output, exit code and how it ended,
 * optionally confined by Landlock. runProcess() prepares environment and ruleset, starts a
 * QProcess, then waits on latches that the process's signals set. Time limit and cancellation
 * share one kill path through ProcessReaper, which must complete before the result is built. The
 * callbacks and the coroutine share a Capture holding the decoded output and the state flags.
 * Failures before the program runs come back as ordinary results with exit code 126 or 127.
 */
#include "tools/process_runner.h"

#include "core/async/completion_latch.h"
#include "core/platform/landlock_confinement.h"
#include "core/process/process_leftovers.h"
#include "core/process/process_reaper.h"

#include <QCoreApplication>
#include <QThread>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace kv {

ToolMeta ProcessOutput::meta() const
{
    ToolMeta meta;
    meta.exitCode = exitCode;
    meta.durationMs = duration.count();
    meta.timedOut = timedOut;
    meta.cancelled = cancelled;
    return meta;
}

QString ProcessOutput::combined() const
{
    const QString out = stdout.trimmed();
    const QString err = stderr.trimmed();
    if (err.isEmpty())
        return out;
    if (out.isEmpty())
        return err;
    return out + QStringLiteral("\n--- stderr ---\n") + err;
}

QCoro::Task<std::optional<QString>> which(QString name)
{
    const auto env = toolEnvironment();
    for (const QString &entry : env.value(QStringLiteral("PATH")).split(QLatin1Char(':'))) {
        const QString candidate = entry + QLatin1Char('/') + name;
        if (QFileInfo(candidate).isFile())
            co_return candidate;
    }
    co_return std::nullopt;
}

bool canConfineProcesses()
{
    return LandlockRuleset::abi() > 0;
}

std::optional<Confinement> confinementFor(const ToolContext &context, QString projectRoot)
{
    // Approval on the sheet is what lifts the confinement; a call approved automatically or for
    // the session does not set it and stays confined.
    if (context.approvedOnSheet)
        return std::nullopt;
    return Confinement{std::move(projectRoot)};
}

QStringList secretFolders()
{
    QStringList folders;
    const QString home = QDir::homePath();
    // Without a real home directory these paths would be relative to nothing or to the root, so
    // they are left out.
    if (!home.isEmpty() && home != QLatin1String("/")) {
        folders << home + QStringLiteral("/.ssh") << home + QStringLiteral("/.gnupg")
                << home + QStringLiteral("/.local/share/keyrings");
    }
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty())
        folders << data + QStringLiteral("/keyrings") << data + QStringLiteral("/korvane");
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty() && !folders.contains(appData))
        folders << appData;
    return folders;
}

namespace {

// What a refused write or signal prints: the command's own error text.
bool mentionsRefusal(const QString &text)
{
    // The first letter is left off so that both "Permission denied" and "permission denied" match.
    return text.contains(QLatin1String("ermission denied")) || text.contains(QLatin1String("not permitted"))
        || text.contains(QLatin1String("Read-only file system"));
}

// A UTF-8 decoder that can tell whether a cut-off sequence is left at the end.
class StreamDecoder : public QStringDecoder {
public:
    StreamDecoder() : QStringDecoder(QStringDecoder::Utf8) {}
    [[nodiscard]] bool hasPartial() const { return state.remainingChars > 0; }
};

// State of one run, held by shared pointer because the signal handlers, the timer and the cancel
// listener use it as well as the coroutine. Each stream has its own decoder, since a character may
// be split between two reads of the same pipe, while `kept` counts both streams against one cap.
struct Capture {
    QString out;
    QString err;
    StreamDecoder outDecoder;
    StreamDecoder errDecoder;
    qint64 kept = 0;
    qint64 cap = 0;
    bool running = true;
    bool timedOut = false;
    bool cancelled = false;

    void take(QString &buffer, StreamDecoder &decoder, const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return;
        // Decoded even when dropped, so the decoder's state stays in step with the stream.
        QString chunk = decoder.decode(bytes);
        // The cap is tested before a chunk is added and chunks are not cut. With cap 10 and kept
        // 8, a chunk of 5 is stored whole, kept becomes 13, and later chunks of either stream are
        // dropped.
        if (kept < cap) {
            kept += chunk.size();
            buffer += chunk;
        }
    }

    // Call once per stream after its last take(): a sequence still incomplete then can no longer
    // be finished and becomes one replacement character.
    void finish(QString &buffer, const StreamDecoder &decoder)
    {
        if (decoder.hasPartial() && kept < cap)
            buffer += QChar(QChar::ReplacementCharacter);
    }
};

// Started without being awaited, so it takes its arguments by value and reports completion through
// the latch, which the run waits on before it returns.
QCoro::Task<void> endAndSignal(QString runId, qint64 pid, std::shared_ptr<CompletionLatch> done)
{
    co_await ProcessReaper::endRun(std::move(runId), pid);
    done->set();
}

} // namespace

QCoro::Task<ProcessOutput> runProcess(QString executable, QStringList arguments, RunProcessOptions options)
{
    QElapsedTimer clock;
    clock.start();
    const auto env = toolEnvironment(options.environment);
    QProcessEnvironment processEnv;
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        processEnv.insert(it.key(), it.value());
    // Every descendant inherits the id, so the run's processes can be found wherever they move.
    ProcessReaper::becomeSubreaper();

    // A confined run gets a private temporary folder and a ruleset made here, so the child only applies it.
    std::shared_ptr<RunTempFolder> ownTemp;
    // The child modifier holds a reference too, so the ruleset exists for as long as the process
    // object may fork.
    std::shared_ptr<const LandlockRuleset> ruleset;
    QString confinementError;
    if (options.confinement) {
        try {
            if (!options.tempFolder) {
                ownTemp = RunTempFolder::create();
                options.tempFolder = ownTemp->path();
            }
            // Folders that cannot be made are left out of the list instead of failing the run; the
            // project and the temporary folder are listed in any case.
            QStringList writable{options.confinement->projectRoot, *options.tempFolder};
            for (const QString &folder : options.confinement->alsoWritable) {
                if (QDir().mkpath(folder))
                    writable << folder;
            }
            ruleset = LandlockRuleset::build(writable, secretFolders(), &confinementError);
        } catch (const std::exception &e) {
            confinementError = QString::fromUtf8(e.what());
        }
        // A missing ruleset ends the run here, whether build() reported an error or something
        // threw, so a command meant to be confined is not started without confinement. The child
        // uses the same code 126 when applying the ruleset fails.
        if (!ruleset) {
            ProcessOutput out;
            out.stderr = QStringLiteral("Could not confine the command to the project folder: ") + confinementError;
            out.exitCode = 126;
            out.duration = std::chrono::milliseconds(clock.elapsed());
            co_return out;
        }
    }
    if (options.tempFolder) {
        processEnv.insert(QStringLiteral("TMPDIR"), *options.tempFolder);
        // zsh writes here-documents beneath this, not beneath TMPDIR.
        processEnv.insert(QStringLiteral("TMPPREFIX"), *options.tempFolder + QStringLiteral("/zsh"));
    }
    if (ruleset) {
        // The user's caches are out of reach: tools keep theirs in the run's folder, and a compiler
        // cache that would be thrown away with it is not used at all.
        const QString temp = *options.tempFolder;
        processEnv.insert(QStringLiteral("XDG_CACHE_HOME"), temp + QStringLiteral("/cache"));
        processEnv.insert(QStringLiteral("npm_config_cache"), temp + QStringLiteral("/npm"));
        processEnv.insert(QStringLiteral("CCACHE_DISABLE"), QStringLiteral("1"));
    }
    const QString runId = ProcessReaper::newRunId();
    // Set after the tool environment and the caller's variables, so neither can replace the id by
    // which the run's processes are found.
    processEnv.insert(QString::fromLatin1(ProcessReaper::kRunIdVariable), runId);

    // Look the program up along the tool PATH, not the application's own.
    QString program = executable;
    // A name containing a slash is used as given. A bare name that is not found also stays
    // unchanged, and the start then reports the failure.
    if (!executable.contains(QLatin1Char('/'))) {
        const QString found =
            QStandardPaths::findExecutable(executable, env.value(QStringLiteral("PATH")).split(QLatin1Char(':')));
        if (!found.isEmpty())
            program = found;
    }

    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(processEnv);
    if (options.cwd)
        process->setWorkingDirectory(*options.cwd);
    // The parent-death signal follows the thread that forks: only the application's own thread lives
    // as long as the process.
    const QCoreApplication *app = QCoreApplication::instance();
    const bool deathSignal = app && QThread::currentThread() == app->thread();
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, so it keeps to plain system calls and leaves with
    // _exit(), which skips the parent's exit handlers and buffers. setsid() comes first and gives
    // the run its own session and process group.
    process->setChildProcessModifier([ruleset, deathSignal, parent] {
        ::setsid();
        if (deathSignal) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before prctl() took effect, and then no signal would ever
            // come. A changed parent id reveals that case.
            if (::getppid() != parent)
                ::_exit(127);
        }
        if (ruleset && !ruleset->restrictSelf()) {
            static const char message[] = "Could not confine the command to the project folder.\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(126);
        }
    });

    auto capture = std::make_shared<Capture>();
    capture->cap = options.maxCaptureBytes;
    QProcess *p = process.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, [capture, p] {
        capture->take(capture->out, capture->outDecoder, p->readAllStandardOutput());
    });
    QObject::connect(p, &QProcess::readyReadStandardError, [capture, p] {
        capture->take(capture->err, capture->errDecoder, p->readAllStandardError());
    });

    // Two latches, because the input and the process id can be dealt with only after the start,
    // and the result only after the exit.
    auto started = CompletionLatch::create();
    auto exited = CompletionLatch::create();
    bool failedToStart = false;
    QObject::connect(p, &QProcess::started, [started] { started->set(); });
    // A failed start emits neither started nor finished, so both latches are set here; otherwise
    // the coroutine would wait forever. Other errors, such as a crash, are followed by finished
    // and need nothing here.
    QObject::connect(p, &QProcess::errorOccurred, [started, exited, &failedToStart](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart)
            return;
        failedToStart = true;
        started->set();
        exited->set();
    });
    QObject::connect(p, &QProcess::finished, [exited, capture] {
        capture->running = false;
        exited->set();
    });

    process->start();
    co_await started->wait();
    if (failedToStart) {
        ProcessOutput out;
        out.stderr = QStringLiteral("Could not start ") + executable + QStringLiteral(": ") + process->errorString();
        out.exitCode = 127;
        out.duration = std::chrono::milliseconds(clock.elapsed());
        co_return out;
    }

    if (options.stdin)
        process->write(options.stdin->toUtf8());
    // Closes the input once pending data is written, also when there was none. A program that
    // reads to the end of its input, like cat, would otherwise hang until the time limit.
    process->closeWriteChannel();

    const qint64 pid = process->processId();
    ProcessReaper::started(runId, pid);
    // The whole run ends once: stopped, killed and reaped, also what left its group or session.
    auto killed = CompletionLatch::create();
    auto killing = std::make_shared<bool>(false);
    // The time limit and a cancellation may both fire; `killing` lets only the first start the
    // kill, and `running` stops one from starting after the exit. Everything is captured by value,
    // so the callbacks do not depend on the coroutine's locals.
    auto killOnce = [capture, killing, killed, runId, pid] {
        if (*killing || !capture->running)
            return;
        *killing = true;
        (void)endAndSignal(runId, pid, killed);
    };
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, [capture, killOnce] {
        capture->timedOut = true;
        killOnce();
    });
    limit.start(options.timeout);
    // Starts as a no-op so that it can be called below whether or not there is a token.
    CancellationToken::Remover removeListener = [] {};
    if (options.cancel) {
        removeListener = options.cancel->onCancel([capture, killOnce] {
            capture->cancelled = true;
            killOnce();
        });
    }

    co_await exited->wait();
    // Stopped before waiting for the kill to end, or the timer could fire during that wait and
    // mark a cancelled run as timed out too.
    limit.stop();
    removeListener();
    // The program itself has exited, but other processes of the run may still be on their way out;
    // endRun() has to finish with them first.
    if (*killing)
        co_await killed->wait();
    ProcessReaper::finished(runId, pid, *killing);

    // QProcess has drained both pipes by the time it reports the exit; output that a surviving
    // grandchild writes later is not waited for.
    capture->take(capture->out, capture->outDecoder, process->readAllStandardOutput());
    capture->take(capture->err, capture->errDecoder, process->readAllStandardError());
    capture->finish(capture->out, capture->outDecoder);
    capture->finish(capture->err, capture->errDecoder);

    ProcessOutput out;
    out.stdout = std::move(capture->out);
    out.stderr = std::move(capture->err);
    // For a crash QProcess gives the signal number as the exit code, so a run ended by SIGKILL
    // reports -9.
    out.exitCode = process->exitStatus() == QProcess::CrashExit ? -process->exitCode() : process->exitCode();
    out.duration = std::chrono::milliseconds(clock.elapsed());
    out.timedOut = capture->timedOut;
    out.cancelled = capture->cancelled;
    out.confined = ruleset != nullptr;
    // A guess from the captured text, as the kernel does not report refusals here. The note goes
    // on a line of its own: "touch: Permission denied" gets a line feed first, while empty text or
    // text already ending in one does not.
    if (out.confined && (mentionsRefusal(out.stderr) || mentionsRefusal(out.stdout)))
        out.stderr += (out.stderr.isEmpty() || out.stderr.endsWith(u'\n') ? QString() : QStringLiteral("\n"))
            + QString::fromLatin1(kConfinedNote);
    co_return out;
}

} // namespace kv
