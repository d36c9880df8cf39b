/*
 * Installs, starts, queries and stops a Node.js helper process that takes browser snapshots over
 * HTTP on the loopback address. install() copies the shipped script and runs npm; post() goes
 * through ensureRunning(), which reuses a healthy process or calls start(), and then sends the
 * request with the token of that launch. m_process and m_port are set together once the helper
 * reports its port, and are cleared on exit or stop. Concurrent callers share a start through
 * m_starting. Since the object can be destroyed while a coroutine is suspended, the longer ones
 * check a QPointer after waiting.
 */
#include "tools/browser/browser_sidecar.h"

#include "core/async/completion_latch.h"
#include "tools/off_thread.h"
#include "core/process/process_reaper.h"
#include "tools/process_runner.h"
#include "tools/tool_log_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace kv {

using namespace std::chrono_literals;

namespace {

// copyScript() expects exactly one byte to be written for the version, so this has to stay a
// single ASCII character.
const QString kVersion = QStringLiteral("5"); // raised with every change of the shipped script
const QStringList kShippedFiles = {QStringLiteral("server.js"), QStringLiteral("package.json"),
                                   QStringLiteral("package-lock.json")};

// Twelve random bytes fill exactly three 32-bit words, which is what the generator's pointer range
// needs. They encode to 16 Base64 characters, and the URL alphabet keeps the token plain ASCII for
// a header or an environment variable.
QString newToken()
{
    QByteArray bytes(12, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Starts from an empty environment, so the child sees just the variables passed in and inherits
// nothing else from this process.
QProcessEnvironment processEnvironment(const QMap<QString, QString> &variables)
{
    QProcessEnvironment env;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// Splits a byte stream into decoded lines as it arrives.
struct LineReader {
    // The decoder keeps state between calls, so a UTF-8 character split over two reads is still
    // decoded correctly. Each stream therefore needs its own reader.
    QStringDecoder decoder{QStringDecoder::Utf8};
    QString pending;

    QStringList take(const QByteArray &bytes, bool atEnd = false)
    {
        pending += decoder.decode(bytes);
        QStringList lines = pending.split(QLatin1Char('\n'));
        // The text after the last newline is held back until its line is complete. "ab\ncd"
        // returns "ab" and keeps "cd"; a following "e\r\n" returns "cde". With atEnd the remainder
        // is returned too, which may be an empty string.
        pending = atEnd ? QString() : lines.takeLast();
        for (QString &line : lines) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
        }
        return lines;
    }
};

// One request to the sidecar with its own manager and a time limit; never throws.
struct Answer {
    // Stays 0 when no HTTP response arrived, which callers use to tell an unreachable sidecar from
    // one that answered with an error.
    int status = 0;
    QByteArray body;
    bool timedOut = false;
    QString error;
};

QCoro::Task<Answer> request(QString method, int port, QString path, QString token, std::optional<QByteArray> json,
                            std::chrono::milliseconds limit)
{
    QNetworkAccessManager manager;
    // Loopback traffic must not be sent through a proxy configured for the application.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    req.setRawHeader("X-Token", token.toUtf8());
    if (json)
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A POST without JSON, such as the shutdown request, is sent with an empty body and no content
    // type.
    QNetworkReply *reply = method == u"GET" ? manager.get(req) : manager.post(req, json.value_or(QByteArray()));
    auto done = CompletionLatch::create();
    auto timedOut = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::finished, [done] { done->set(); });
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    // abort() makes the reply emit finished, so a timeout wakes the coroutine through the same
    // latch as a normal answer. The flag is set first because it is what distinguishes the two
    // afterwards.
    QObject::connect(&limitTimer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    limitTimer.start(limit);
    co_await done->wait();
    limitTimer.stop();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.timedOut = *timedOut;
    if (reply->error() != QNetworkReply::NoError)
        answer.error = reply->errorString();
    reply->deleteLater();
    co_return answer;
}

// A negative pid addresses a process group. The children here call setsid(), so their pid is also
// their group id and their descendants in that group die with them. The check matters because
// kill(0) would signal this application's own group.
void killGroup(qint64 pid)
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

} // namespace

// Reports the first missing requirement in the order a user would resolve them: Node, then
// Playwright, then Chromium.
QString SidecarStatus::summary() const
{
    if (!nodePath)
        return QStringLiteral("Node.js not found (install it with apt: apt install nodejs)");
    if (!playwrightInstalled)
        return QStringLiteral("Playwright not installed yet");
    if (chromiumPresent)
        return QStringLiteral("Ready \u00b7 ") + *nodePath;
    return QStringLiteral("Chromium not found. Install it (apt install chromium).");
}

// A start under way: later callers wait for it and then use its outcome.
struct BrowserSidecar::Start {
    std::vector<std::shared_ptr<CompletionLatch>> waiters;
};

BrowserSidecar *BrowserSidecar::instance()
{
    // Left alive to the end: the exit path stops the sidecar itself.
    static auto *const sidecar = new BrowserSidecar(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sidecar"));
    return sidecar;
}

BrowserSidecar::BrowserSidecar(QString root, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
{
    // The default finder searches for the program by name; setChromiumFinder() can replace it, and
    // status(), install() and start() all go through it.
    m_findChromium = []() -> QCoro::Task<std::optional<QString>> { co_return co_await which(QStringLiteral("chromium")); };
}

BrowserSidecar::~BrowserSidecar()
{
    // A sidecar still starting or stopping goes too.
    for (QProcess *process : findChildren<QProcess *>()) {
        if (process->state() == QProcess::NotRunning)
            continue;
        killGroup(process->processId());
        process->waitForFinished(2000);
    }
}

void BrowserSidecar::setScreenshotRoot(QString folder)
{
    m_screenshotRoot = std::move(folder);
}

void BrowserSidecar::setChromiumFinder(ProgramFinder finder)
{
    m_findChromium = std::move(finder);
}

void BrowserSidecar::setStartLimit(std::chrono::milliseconds limit)
{
    m_startLimit = limit;
}

void BrowserSidecar::setResourceFolder(QString folder)
{
    m_resources = std::move(folder);
}

// Both members are needed: a process still starting is not recorded here until its port is known.
bool BrowserSidecar::isRunning() const
{
    return m_process && m_port;
}

qint64 BrowserSidecar::processId() const
{
    return m_process ? m_process->processId() : 0;
}

QCoro::Task<QString> BrowserSidecar::root() const
{
    co_return m_root;
}

// A configured path wins if it names an existing file. A blank or stale one falls back to looking
// up node by name.
QCoro::Task<std::optional<QString>> BrowserSidecar::nodePath() const
{
    const QString configured = configuredNodePath.value_or(QString()).trimmed();
    if (!configured.isEmpty() && QFileInfo(configured).isFile())
        co_return configured;
    co_return co_await which(QStringLiteral("node"));
}

QCoro::Task<std::optional<QString>> BrowserSidecar::chromiumPath() const
{
    co_return co_await m_findChromium();
}

QCoro::Task<QString> BrowserSidecar::shotsRoot() const
{
    if (m_screenshotRoot)
        co_return *m_screenshotRoot;
    co_return co_await ToolLogStore::appSupport().root();
}

// Gathers the facts start() requires before a launch. The disk checks run off the calling thread,
// and the lambda copies the root so that it does not touch this object from there.
QCoro::Task<SidecarStatus> BrowserSidecar::status() const
{
    SidecarStatus status;
    status.root = m_root;
    status.nodePath = co_await nodePath();
    status.chromiumPresent = (co_await chromiumPath()).has_value();
    const auto look = [root = m_root] {
        return std::pair{QFileInfo(root + QStringLiteral("/server.js")).isFile(),
                         QFileInfo(root + QStringLiteral("/node_modules/playwright-core")).isDir()};
    };
    const auto [script, playwright] = co_await runOffThread(look);
    status.scriptPresent = script;
    status.playwrightInstalled = playwright;
    co_return status;
}

QCoro::Task<void> BrowserSidecar::copyScript()
{
    // Runs on another thread, so both paths are captured by value. Exceptions thrown inside are
    // the failure path.
    const auto copy = [root = m_root, resources = m_resources] {
        if (!QDir().mkpath(root))
            throw std::runtime_error(("Could not create " + root).toStdString());
        QFile version(root + QStringLiteral("/.version"));
        // A matching version alone is not enough: if server.js has been deleted, the files are
        // copied again.
        if (version.open(QIODevice::ReadOnly) && QString::fromUtf8(version.readAll()).trimmed() == kVersion
            && QFileInfo(root + QStringLiteral("/server.js")).isFile())
            return true;
        version.close();
        for (const QString &name : kShippedFiles) {
            QFile source(resources + QLatin1Char('/') + name);
            if (!source.open(QIODevice::ReadOnly))
                throw std::runtime_error(("Missing resource sidecar/" + name + ": " + source.errorString()).toStdString());
            const QByteArray bytes = source.readAll();
            QFile target(root + QLatin1Char('/') + name);
            if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) || target.write(bytes) != bytes.size())
                throw std::runtime_error(("Could not write " + target.fileName() + ": " + target.errorString()).toStdString());
        }
        // The version is written after all the files, so a copy that fails halfway leaves no new
        // version mark and the next install repeats it.
        if (!version.open(QIODevice::WriteOnly | QIODevice::Truncate) || version.write(kVersion.toUtf8()) != 1)
            throw std::runtime_error(("Could not write " + version.fileName()).toStdString());
        return true;
    };
    co_await runOffThread(copy);
}

// Runs a program to its end, passes its output line by line to progress and returns a shell-style
// exit code: 127 if it could not start, 128 plus the code after a crash. Reaching the limit kills
// the process group and is reported through that crash path.
QCoro::Task<int> BrowserSidecar::stream(QString program, QStringList arguments, Progress progress, QString node,
                                        std::chrono::milliseconds limit)
{
    auto env = toolEnvironment(QMap<QString, QString>{
        {QStringLiteral("PLAYWRIGHT_BROWSERS_PATH"), m_root + QStringLiteral("/browsers")},
        {QStringLiteral("PLAYWRIGHT_SKIP_BROWSER_GC"), QStringLiteral("1")}});
    // npm is itself a script that finds node through PATH. Putting the chosen node's folder first
    // makes it run with that node, even when another one is installed.
    env.insert(QStringLiteral("PATH"), QFileInfo(node).absolutePath() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(m_root);
    process.setProcessEnvironment(processEnvironment(env));
    // Gives the child its own session and process group, which killGroup() relies on to reach
    // npm's children as well.
    process.setChildProcessModifier([] { ::setsid(); });

    static const QRegularExpression escapes(QStringLiteral("\\x1B\\[[0-9;]*[A-Za-z]"));
    const auto report = [progress](const QStringList &lines) {
        // Colour and cursor sequences are removed before the tests, so a line holding nothing else
        // counts as empty. Lines beginning with a vertical bar are dropped.
        for (QString line : lines) {
            line = line.remove(escapes).trimmed();
            if (!line.isEmpty() && !line.startsWith(QLatin1Char('|')))
                progress(line);
        }
    };
    auto out = std::make_shared<LineReader>();
    auto err = std::make_shared<LineReader>();
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&process, out, report] { report(out->take(process.readAllStandardOutput())); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&process, err, report] { report(err->take(process.readAllStandardError())); });
    auto done = CompletionLatch::create();
    auto failed = std::make_shared<bool>(false);
    QObject::connect(&process, &QProcess::finished, &process, [done] { done->set(); });
    // A process that fails to start emits no finished signal, so the latch has to be set here or
    // the wait would hang. Other errors are ignored because a crash is followed by finished.
    QObject::connect(&process, &QProcess::errorOccurred, &process, [done, failed](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            *failed = true;
            done->set();
        }
    });
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &process, [&process] { killGroup(process.processId()); });
    process.start();
    limitTimer.start(limit);
    co_await done->wait();
    limitTimer.stop();
    if (*failed) {
        progress(QStringLiteral("Could not start ") + program + QStringLiteral(": ") + process.errorString());
        co_return 127;
    }
    // Drains what is left in the pipes and flushes a last line that has no newline. This has to
    // follow the wait, since more output could still arrive before it.
    report(out->take(process.readAllStandardOutput(), true));
    report(err->take(process.readAllStandardError(), true));
    // Signal 9, for example, gives 128 + 9 = 137, so a killed install cannot be mistaken for
    // success.
    co_return process.exitStatus() == QProcess::CrashExit ? 128 + process.exitCode() : process.exitCode();
}

// Stops a running sidecar before its files are replaced, then copies the script and lockfile,
// which npm needs in its working directory. Expected failures are told through progress and return
// false; a failed copy throws.
QCoro::Task<bool> BrowserSidecar::install(Progress progress)
{
    co_await stop();
    co_await copyScript();
    const std::optional<QString> node = co_await nodePath();
    if (!node) {
        progress(QStringLiteral("Node.js not found. Install it (apt install nodejs) or set its path in Settings."));
        co_return false;
    }
    // npm is taken from the folder of the chosen node, so the two belong to the same installation.
    const QString npm = QFileInfo(*node).absolutePath() + QStringLiteral("/npm");
    progress(QStringLiteral("Installing Playwright into ") + m_root + QStringLiteral(" \u2026"));
    // Exactly what the shipped lockfile pins, checked against its hashes; no package scripts run.
    const QStringList arguments{QStringLiteral("ci"),       QStringLiteral("--omit=dev"),
                                QStringLiteral("--ignore-scripts"), QStringLiteral("--no-audit"),
                                QStringLiteral("--no-fund"), QStringLiteral("--loglevel=error")};
    const int code = co_await stream(npm, arguments, progress, *node, 300s);
    if (code != 0) {
        progress(QStringLiteral("npm install failed with exit code %1.").arg(code));
        co_return false;
    }
    // The browser is the system's own package, not a download.
    if (!co_await chromiumPath()) {
        progress(QStringLiteral("Chromium not found. Install it (apt install chromium)."));
        co_return false;
    }
    progress(QStringLiteral("Done."));
    co_return true;
}

QCoro::Task<int> BrowserSidecar::health(int port, QString token, std::chrono::milliseconds limit) const
{
    const Answer answer = co_await request(QStringLiteral("GET"), port, QStringLiteral("/health"), token, std::nullopt, limit);
    co_return answer.status;
}

// Returns the port of a sidecar that answers, starting one if necessary. A recorded process is not
// trusted until its health check returns 200; otherwise it is stopped and the call goes on to a
// new start.
QCoro::Task<int> BrowserSidecar::ensureRunning()
{
    QPointer<BrowserSidecar> self(this);
    if (m_process && m_port) {
        const int status = co_await health(*m_port, m_token.value_or(QString()), 3s);
        if (!self)
            throw std::runtime_error("sidecar is gone");
        // The members are tested again because the process may have exited, or been stopped, while
        // the health request was pending.
        if (status == 200 && m_process && m_port)
            co_return *m_port;
        co_await stop();
    }
    if (m_starting) {
        const auto starting = m_starting;
        const auto latch = CompletionLatch::create();
        // The latch carries no result: success is read from the members afterwards. If the start
        // waited for has failed, this caller goes on to attempt one itself.
        starting->waiters.push_back(latch);
        co_await latch->wait();
        if (!self)
            throw std::runtime_error("sidecar is gone");
        if (m_process && m_port)
            co_return *m_port;
    }
    co_return co_await start();
}

// Launches the helper and waits for whichever comes first: its port line, its exit, a failed
// launch or the time limit. The members are written on success alone, and waiting callers are
// released on both outcomes.
QCoro::Task<int> BrowserSidecar::start()
{
    QPointer<BrowserSidecar> self(this);
    const auto mark = std::make_shared<Start>();
    m_starting = mark;
    // The comparison keeps this start from clearing a newer one's mark. Waiters are woken even if
    // the sidecar object is gone, so they can notice that and throw.
    const auto release = [this, self, mark] {
        if (self && m_starting == mark)
            m_starting.reset();
        for (const auto &waiter : mark->waiters)
            waiter->set();
    };

    try {
        const SidecarStatus ready = co_await status();
        if (!ready.nodePath || !ready.scriptPresent || !ready.playwrightInstalled || !ready.chromiumPresent)
            throw std::runtime_error(("Browser sidecar is not installed: " + ready.summary()
                                      + ". Install it under Settings \u2192 Tools \u2192 Browser.")
                                         .toStdString());
        // Each launch gets a fresh token, so a token from an earlier process does not fit the new
        // one.
        const QString token = newToken();
        const QString shots = co_await shotsRoot();
        const QString chromium = (co_await chromiumPath()).value_or(QString());
        if (!self)
            throw std::runtime_error("sidecar is gone");

        // The token goes through the environment: a command line is readable by every local user.
        auto variables = toolEnvironment(QMap<QString, QString>{
            {QStringLiteral("PLAYWRIGHT_BROWSERS_PATH"), m_root + QStringLiteral("/browsers")},
            {QStringLiteral("PLAYWRIGHT_SKIP_BROWSER_GC"), QStringLiteral("1")},
            {QStringLiteral("KORVANE_SIDECAR_TOKEN"), token},
            {QStringLiteral("KORVANE_SIDECAR_CHROMIUM"), chromium},
            {QStringLiteral("KORVANE_SIDECAR_SHOTS"), shots}});
        const QString runId = ProcessReaper::newRunId();
        variables.insert(QString::fromLatin1(ProcessReaper::kRunIdVariable), runId);
        ProcessReaper::becomeSubreaper();

        auto *process = new QProcess(this);
        process->setProgram(*ready.nodePath);
        // The port passed is 0; the one to use is read back from the LISTENING line on standard
        // output.
        process->setArguments({QStringLiteral("server.js"), QStringLiteral("--port"), QStringLiteral("0")});
        process->setWorkingDirectory(m_root);
        process->setProcessEnvironment(processEnvironment(variables));
        process->setChildProcessModifier([] { ::setsid(); });

        // Shared between the signal handlers and this coroutine. The handlers hold it by
        // shared_ptr because the process can outlive the coroutine, for instance when it exits
        // long after a successful start.
        struct Watch {
            std::optional<int> port;
            bool exited = false;
            bool timedOut = false;
            int exitCode = 0;
            QString stderr;
            LineReader out;
            QStringDecoder errDecoder{QStringDecoder::Utf8};
            std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
        };
        auto watch = std::make_shared<Watch>();
        static const QRegularExpression listening(QStringLiteral("^LISTENING (\\d+)"));
        connect(process, &QProcess::readyReadStandardOutput, process, [process, watch] {
            for (const QString &line : watch->out.take(process->readAllStandardOutput())) {
                const auto match = listening.match(line);
                // "LISTENING 40123" yields 40123. The first match counts; later ones are ignored.
                if (!watch->port && match.hasMatch()) {
                    watch->port = match.captured(1).toInt();
                    watch->latch->set();
                }
            }
        });
        connect(process, &QProcess::readyReadStandardError, process,
                [process, watch] { watch->stderr += watch->errDecoder.decode(process->readAllStandardError()); });
        // Stays connected for the whole life of the process, so a crash hours later also clears
        // the members and the next ensureRunning() starts afresh. Remaining error output is read
        // first so the exception text below is complete.
        connect(process, &QProcess::finished, this, [this, process, watch, runId](int code, QProcess::ExitStatus) {
            watch->stderr += watch->errDecoder.decode(process->readAllStandardError());
            watch->exited = true;
            watch->exitCode = code;
            ProcessReaper::finished(runId, process->processId(), false);
            // Only this process's own records: an old sidecar's exit never clears a newer one.
            if (m_process == process) {
                m_process = nullptr;
                m_port.reset();
            }
            watch->latch->set();
            process->deleteLater();
        });
        // Without a finished signal for a failed launch, this handler does its work: it records
        // exit code 127 and the error text, wakes the wait and disposes of the process object.
        connect(process, &QProcess::errorOccurred, process, [process, watch](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            watch->exited = true;
            watch->exitCode = 127;
            watch->stderr = process->errorString();
            watch->latch->set();
            process->deleteLater();
        });
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, process, [watch] {
            watch->timedOut = true;
            watch->latch->set();
        });
        process->start();
        // Known to the reaper as well, so nothing of it outlives an exit that skips stop().
        if (process->state() != QProcess::NotRunning && process->processId() > 0)
            ProcessReaper::started(runId, process->processId());
        limit.start(m_startLimit);
        // The handlers may schedule the process object for deletion while this coroutine is
        // suspended, so the raw pointer needs a guard.
        const QPointer<QProcess> guard(process);
        co_await watch->latch->wait();
        limit.stop();
        if (!self)
            throw std::runtime_error("sidecar is gone");

        // A helper can print its port and exit before the coroutine resumes, so the port by itself
        // does not prove a usable process.
        if (watch->port && !watch->exited && guard) {
            // These are set before release(), because woken waiters look at them to decide whether
            // the start succeeded.
            m_process = process;
            m_port = watch->port;
            m_token = token;
            release();
            co_return *watch->port;
        }
        // The process object stays a child of this one after terminate(); its finished handler
        // deletes it, and the destructor kills it if it is still running then.
        if (watch->timedOut && !watch->exited) {
            if (guard)
                guard->terminate();
            throw SidecarTimeout("sidecar did not start");
        }
        throw std::runtime_error(
            QStringLiteral("sidecar exited with %1: %2").arg(watch->exitCode).arg(watch->stderr.trimmed()).toStdString());
    } catch (...) {
        // Failures must release the waiters too, or they would stay suspended.
        release();
        throw;
    }
}

// Sends one snapshot request and returns the JSON object of a 200 answer. Everything else becomes
// an exception, with SidecarTimeout kept apart from other failures so callers can tell a slow page
// from a broken helper.
QCoro::Task<ToolArgs> BrowserSidecar::post(ToolArgs body)
{
    QPointer<BrowserSidecar> self(this);
    const int port = co_await ensureRunning();
    if (!self)
        throw std::runtime_error("sidecar is gone");
    // The token is read after ensureRunning(), since a restart there replaces it.
    const Answer answer = co_await request(QStringLiteral("POST"), port, QStringLiteral("/snapshot"),
                                           m_token.value_or(QString()), QByteArray::fromStdString(dumpJson(body)), 45s);
    // Tested before the status, because an aborted request can also have status 0 and would then
    // be reported as unreachable.
    if (answer.timedOut)
        throw SidecarTimeout("the sidecar did not answer within 45 s");
    if (answer.status == 0)
        throw std::runtime_error(("sidecar unreachable: " + answer.error).toStdString());
    // Parsing without exceptions returns a discarded value for malformed text, which is rejected
    // together with arrays and plain values.
    const ToolArgs reply = ToolArgs::parse(answer.body.toStdString(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        throw std::runtime_error("bad sidecar reply");
    if (answer.status == 200)
        co_return reply;
    // The helper's own error text is preferred; the bare status code is the fallback when it is
    // missing or null.
    if (reply.contains("error") && !reply["error"].is_null())
        throw std::runtime_error(jsonText(reply["error"]).toStdString());
    throw std::runtime_error(QStringLiteral("sidecar error %1").arg(answer.status).toStdString());
}

// Ends the sidecar in rising steps: a shutdown request of up to two seconds, SIGTERM with another
// two, then SIGKILL for the group. With nothing running it returns at once.
QCoro::Task<void> BrowserSidecar::stop()
{
    const QPointer<QProcess> process = m_process;
    const std::optional<int> port = m_port;
    // Cleared before the first co_await, so callers that run meanwhile do not pick up a process
    // that is going away. The local copies carry the rest of the work.
    m_process = nullptr;
    m_port.reset();
    if (!process)
        co_return;
    // The answer is ignored: whether the process has really ended is checked next.
    if (port)
        (void)co_await request(QStringLiteral("POST"), *port, QStringLiteral("/shutdown"), m_token.value_or(QString()),
                               std::nullopt, 2s);
    if (!process || process->state() == QProcess::NotRunning)
        co_return;
    // Saved while the process runs, because QProcess reports 0 once it has ended.
    const qint64 pid = process->processId();
    auto gone = CompletionLatch::create();
    // Connected before terminate(), so a quick exit cannot be missed. The timer sets the same
    // latch, which bounds the wait.
    connect(process, &QProcess::finished, process, [gone] { gone->set(); });
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, [gone] { gone->set(); });
    limit.start(2s);
    process->terminate();
    co_await gone->wait();
    // Still there after two seconds: the whole group goes.
    if (process && process->state() != QProcess::NotRunning)
        killGroup(pid);
}

} // namespace kv
