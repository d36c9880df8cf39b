/*
 * Runs pairing and the control commands of one server, turning events, answers and exceptions into
 * log lines, toasts and a busy state. Streaming commands wrap a client call in an Op and pass it
 * to run(), which looks up the client, fills the log and returns the result. A label in m_busy
 * makes run() and the other long commands refuse to start, and m_running holds the token through
 * which cancel() reaches a streaming one. Coroutines that use the controller after a suspension
 * keep it alive with shared_from_this(), so it has to be owned by a shared_ptr.
 */
#include "features/server/server_controller.h"

#include "companion/pairing_service.h"
#include "companion/server_providers.h"
#include "core/providers/async_value.h"
#include "core/providers/await_provider.h"
#include "core/state/profile_providers.h"
#include "features/server/server_format.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace kv {

// Exceptions derived from std::exception become failure text, so callers test outcome first and
// show failure when it is empty.
QCoro::Task<PairAttempt> pairWithServer(QString code, QString device, QString host)
{
    const std::shared_ptr<PairingService> service = pairingServiceProvider.read();
    PairAttempt attempt;
    bool hadActive = false;
    try {
        // Read before pairing stores new profiles, so that it tells whether one was active
        // beforehand. If this read fails, no pairing is attempted.
        const std::optional<QString> active = co_await awaitProvider(activeProfileIdProvider);
        hadActive = active.has_value();
        attempt.outcome = co_await service->pair(code, device, host);
    } catch (const ServerControlException &e) {
        attempt.failure = e.message();
    } catch (const std::exception &e) {
        attempt.failure = QString::fromUtf8(e.what());
    }
    if (attempt.outcome) {
        // The new keys and addresses count even when nobody waits for the answer.
        invalidateProfileConnections(attempt.outcome->profileIds);
        serversProvider.invalidate();
        // An active profile is left alone. With none active and the new ids a and b, the caller is
        // asked to select a.
        if (!hadActive && !attempt.outcome->profileIds.isEmpty())
            attempt.selectProfile = attempt.outcome->profileIds.first();
    }
    co_return attempt;
}

std::shared_ptr<ServerController> ServerController::create(QString serverId)
{
    return std::shared_ptr<ServerController>(new ServerController(std::move(serverId)));
}

ServerController::ServerController(QString serverId) : m_serverId(std::move(serverId)) {}

// Rethrowing is how the type of a stored exception can be told apart, so that a control error
// gives its own message.
QString ServerController::failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ServerControlException &e) {
        return e.message();
    } catch (...) {
        return exceptionMessage(std::current_exception());
    }
}

// A missing or non-array "lines" field gives an empty list. Strings are taken as they are and
// other entries as their JSON text, so an array of "ok" and 3 gives the lines ok and 3.
QStringList ServerController::answerLines(const ControlJson &answer)
{
    QStringList out;
    const auto lines = answer.find("lines");
    if (lines != answer.end() && lines->is_array())
        for (const ControlJson &line : *lines)
            out << (line.is_string() ? QString::fromStdString(line.get<std::string>()) : QString::fromStdString(line.dump()));
    return out;
}

QString ServerController::memoryLimitText(const companion::ServerMemory &answer)
{
    // The limit record takes precedence over the bare wired value. Having neither counts as 0,
    // which reads as no limit set.
    const qint64 n = answer.limit ? answer.limit->currentMb : answer.wiredLimitMb.value_or(0);
    if (n < 1)
        return QStringLiteral("Memory for models is left to macOS");
    return QStringLiteral("Models may now use ") + formatGb(n)
           + (answer.limit && answer.limit->restartAdvised ? QStringLiteral(". Restart the engine for a loaded model to follow it.")
                                                           : QString());
}

// The label doubles as the busy flag: a value means busy, none means idle, and busyToast() quotes
// it.
void ServerController::setBusy(std::optional<QString> label, bool cancellable)
{
    m_busy = std::move(label);
    m_cancellable = cancellable;
    Q_EMIT busyChanged();
}

void ServerController::clearLog()
{
    m_log.clear();
    Q_EMIT logCleared();
}

void ServerController::addLine(const QString &line)
{
    m_log << line;
    Q_EMIT lineAdded(line);
}

void ServerController::busyToast()
{
    Q_EMIT toast(QStringLiteral("Wait for \"") + m_busy.value_or(QString()) + QStringLiteral("\" to finish"));
}

// A failed lookup and an unknown server end alike, with an empty result and a toast already sent,
// so callers can simply return.
QCoro::Task<std::optional<ServerControlClient>> ServerController::client()
{
    const auto keep = shared_from_this();
    std::optional<ServerControlClient> client;
    try {
        client = co_await awaitProvider(serverClientProvider(m_serverId));
    } catch (...) {
    }
    if (!client)
        Q_EMIT toast(QStringLiteral("Server not found"));
    co_return client;
}

// Claims the busy state, finds the client, publishes the token and then reads events to the end.
// An error event is logged and shown but does not stop the reading. If several results arrive, the
// last one is returned; none covers refusal, failure, cancellation and a stream without a result.
QCoro::Task<std::optional<ControlJson>> ServerController::run(QString label, Op op)
{
    if (m_busy) {
        busyToast();
        co_return std::nullopt;
    }
    const auto keep = shared_from_this();
    // Held from here, so a second request while the client is looked up is refused too.
    setBusy(label);
    const std::optional<ServerControlClient> client = co_await this->client();
    if (!client) {
        setBusy(std::nullopt);
        co_return std::nullopt;
    }
    const CancellationTokenPtr cancellation = CancellationToken::create();
    // cancel() works through m_running, so it takes effect from here on.
    m_running = cancellation;
    clearLog();
    addLine(QStringLiteral("› ") + label);

    std::optional<ControlJson> result;
    try {
        // The operation gets a client tied to the token, so that cancelling can also end a wait
        // for the next event.
        QCoro::AsyncGenerator<ServerEvent> stream = op(client->cancelledBy(cancellation));
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            // Tested before the event is used, because cancel() has already written the closing
            // log line and nothing of this run may follow it.
            if (cancellation->cancelled())
                break;
            const ServerEvent event = *it;
            if (event.error) {
                addLine(QStringLiteral("✗ ") + *event.error);
                Q_EMIT toast(*event.error);
            } else if (event.result) {
                result = event.result;
                addLine(QStringLiteral("✓ Done"));
            } else {
                addLine(event.line.value_or(QString()));
            }
            co_await ++it;
        }
    } catch (...) {
        // Cancelling may surface as an exception from the stream. cancel() has reported it
        // already, so only other errors are shown.
        if (!cancellation->cancelled()) {
            const QString text = failureText(std::current_exception());
            addLine(QStringLiteral("✗ ") + text);
            Q_EMIT toast(text);
        }
    }
    // Another command may have started since cancel() released the controller. Resetting m_running
    // or the busy label here would then take them from that command, so this run leaves without
    // touching either.
    if (cancellation->cancelled())
        co_return std::nullopt; // cancel() has already ended the run
    m_running.reset();
    setBusy(std::nullopt);
    serverStatusProvider(m_serverId).invalidate();
    co_return result;
}

// Frees the controller at once instead of waiting for the stream to notice. The token must be
// tripped before the state is released, since it is what tells the suspended run() to leave that
// state alone. Only run() sets m_running, so a memory change or package update is not affected.
void ServerController::cancel()
{
    if (!m_running)
        return;
    m_running->cancel();
    m_running.reset();
    addLine(QStringLiteral("✗ Cancelled"));
    setBusy(std::nullopt);
    serverStatusProvider(m_serverId).invalidate();
}

// The verb chooses both the client call and the first word of the label. The operation captures
// the engine by value because it runs later, after the client has been found.
QCoro::Task<> ServerController::engineAction(ServerEngine key, QString title, EngineVerb verb)
{
    Op op;
    QString label;
    switch (verb) {
    case EngineVerb::Start:
        op = [key](ServerControlClient c) { return c.start(key); };
        label = QStringLiteral("Start");
        break;
    case EngineVerb::Stop:
        op = [key](ServerControlClient c) { return c.stop(key); };
        label = QStringLiteral("Stop");
        break;
    case EngineVerb::Restart:
        op = [key](ServerControlClient c) { return c.restart(key); };
        label = QStringLiteral("Restart");
        break;
    }
    (void)co_await run(label + QLatin1Char(' ') + title, std::move(op));
}

QCoro::Task<> ServerController::removeModel(ServerEngine key, QString id)
{
    Op op = [key, id](ServerControlClient c) { return c.removeModel(key, id); };
    (void)co_await run(QStringLiteral("Remove ") + id, std::move(op));
}

QCoro::Task<> ServerController::switchModel(ServerEngine key, QString title, QString model, QStringList flags)
{
    Op op = [key, model, flags](ServerControlClient c) { return c.switchModel(key, model, flags); };
    (void)co_await run(QStringLiteral("Switch ") + title + QStringLiteral(" to ") + model, std::move(op));
}

QCoro::Task<> ServerController::installModel(ServerEngine key, QString model)
{
    Op op = [key, model](ServerControlClient c) { return c.installModel(key, model); };
    (void)co_await run(QStringLiteral("Install ") + model, std::move(op));
}

QCoro::Task<> ServerController::updateEngines()
{
    Op op = [](ServerControlClient c) { return c.update(); };
    (void)co_await run(QStringLiteral("Update engines"), std::move(op));
}

QCoro::Task<> ServerController::rotate()
{
    const auto keep = shared_from_this();
    const std::shared_ptr<PairingService> pairing = pairingServiceProvider.read();
    const QString serverId = m_serverId;
    // The mark is set before the request goes out and lowered by the guard on each way out, so it
    // also covers the storing of the new keys below.
    pairing->setRotating(serverId, true);
    const auto rotated = qScopeGuard([pairing, serverId] { pairing->setRotating(serverId, false); });
    Op op = [](ServerControlClient c) { return c.rotate(); };
    const std::optional<ControlJson> result = co_await run(QStringLiteral("Rotate keys"), std::move(op));
    if (!result)
        co_return;
    std::optional<QString> failure;
    try {
        // The server has already rotated its keys at this point, so a failure to read or store
        // them gets a message that says so.
        const PairBundle bundle = PairBundle::fromJson(*result);
        const PairOutcome outcome = co_await pairing->applyBundle(bundle, std::nullopt, serverId);
        invalidateProfileConnections(outcome.profileIds);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    Q_EMIT toast(failure ? QStringLiteral("Keys rotated on the server but could not be stored: ") + *failure
                         : QStringLiteral("Keys rotated and stored"));
}

// Goes around run(): it writes no log and takes no busy state, so it can proceed beside a
// streaming command. The status is reloaded only after a success.
QCoro::Task<> ServerController::revoke(QString name)
{
    const auto keep = shared_from_this();
    const std::optional<ServerControlClient> control = co_await client();
    if (!control)
        co_return;
    std::optional<QString> failure;
    try {
        (void)co_await control->revoke(name);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!failure)
        serverStatusProvider(m_serverId).invalidate();
    Q_EMIT toast(failure ? *failure : QStringLiteral("Revoked ") + name);
}

// Returns the message instead of emitting a toast. The id is copied first and no member is read
// after the suspension, so this coroutine keeps no reference to the controller.
QCoro::Task<QString> ServerController::forget(QString name)
{
    const QString id = m_serverId;
    try {
        co_await pairingServiceProvider.read()->forget(id);
    } catch (...) {
        co_return failureText(std::current_exception());
    }
    co_return QStringLiteral("Forgot ") + name;
}

// When the result is empty, a toast has already given the reason, either from client() or from the
// failed request.
QCoro::Task<std::optional<PairingCode>> ServerController::newPairingCode()
{
    const auto keep = shared_from_this();
    const std::optional<ServerControlClient> control = co_await client();
    if (!control)
        co_return std::nullopt;
    std::optional<PairingCode> code;
    try {
        code = co_await control->newPairingCode();
    } catch (...) {
        Q_EMIT toast(failureText(std::current_exception()));
    }
    co_return code;
}

// Looks up the client directly, because client() would emit a toast while failures here belong in
// the returned error.
QCoro::Task<ServerLogs> ServerController::logs(ServerEngine key)
{
    const auto keep = shared_from_this();
    ServerLogs out;
    std::optional<ServerControlClient> control;
    try {
        control = co_await awaitProvider(serverClientProvider(m_serverId));
    } catch (...) {
    }
    if (!control) {
        out.error = QStringLiteral("Server not found");
        co_return out;
    }
    try {
        out.lines = co_await control->logs(key);
    } catch (...) {
        out.error = failureText(std::current_exception());
    }
    co_return out;
}

QCoro::Task<> ServerController::setMemoryLimit(bool automatic, std::optional<qint64> mb)
{
    if (m_busy) {
        busyToast();
        co_return;
    }
    const auto keep = shared_from_this();
    setBusy(QStringLiteral("Setting memory for models"), false);
    const std::optional<ServerControlClient> control = co_await client();
    if (control) {
        try {
            // An absent mb, as in the automatic choice, is sent as 0.
            const companion::ServerMemory answer = co_await control->setMemoryLimit(automatic, mb.value_or(0));
            Q_EMIT toast(memoryLimitText(answer));
        } catch (...) {
            // Every failure is shown, not only the control API's own.
            Q_EMIT toast(failureText(std::current_exception()));
        }
    }
    // Runs after success, failure and a missing client alike. If it were skipped, the controller
    // would stay busy and refuse later commands.
    setBusy(std::nullopt);
    serverStatusProvider(m_serverId).invalidate();
}

// Stays busy through the request and the server's restart, so no command that checks the busy
// state can start in between. The answer arrives as a whole, so its lines are logged together.
QCoro::Task<> ServerController::updatePackage(BundledPackage bundle)
{
    if (m_busy) {
        busyToast();
        co_return;
    }
    const auto keep = shared_from_this();
    setBusy(QStringLiteral("Update server package"), false);
    const std::optional<ServerControlClient> control = co_await client();
    if (control) {
        clearLog();
        addLine(QStringLiteral("› Update server package to ") + bundle.version);
        std::optional<QString> failure;
        bool updated = false;
        try {
            const ControlJson answer = co_await control->updatePackage(bundle.bytes, bundle.signature, bundle.version);
            for (const QString &line : answerLines(answer))
                addLine(line);
            addLine(QStringLiteral("✓ Done"));
            Q_EMIT toast(QStringLiteral("Server package updated to ") + bundle.version);
            updated = true;
        } catch (const ServerControlException &e) {
            // A server without the update call answers notFound. Its own message would not name
            // the manual installation that is needed first.
            failure = e.kind() == ServerControlErrorKind::notFound
                          ? QStringLiteral("This server's package is too old to update itself. Install the new package on it once; "
                                           "after that, updates come through here.")
                          : e.message();
        } catch (...) {
            failure = failureText(std::current_exception());
        }
        if (failure) {
            addLine(QStringLiteral("✗ ") + *failure);
            Q_EMIT toast(*failure);
        }
        // The server restarts its service; busy until it is back.
        if (updated)
            co_await waitUntilBack(*control, bundle.version);
    }
    setBusy(std::nullopt);
    serverStatusProvider(m_serverId).invalidate();
}

// Running out of time is not an error: the function just returns, and updatePackage() lifts the
// busy state either way.
QCoro::Task<> ServerController::waitUntilBack(ServerControlClient client, QString version)
{
    // Two clocks cover the same span: the deadline ends the loop between polls, and the timer
    // below cancels a poll still in progress.
    const QDeadlineTimer deadline(kRestartWait);
    // A poll that hangs on the restarting server ends with the wait.
    const CancellationTokenPtr stop = CancellationToken::create();
    // The timer lives in the coroutine, so an early return destroys it before it can fire.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [stop] { stop->cancel(); });
    limit.start(kRestartWait);
    const ServerControlClient polling = client.cancelledBy(stop);
    while (!deadline.hasExpired()) {
        try {
            const ServerStatus status = co_await polling.status();
            // The old service may still answer for a moment, so a reply alone is not enough. When
            // waiting for 1.4.0, a 1.3.9 keeps the loop going, while 1.4.0 or 1.5.0 ends it.
            if (compareVersions(status.version, version) >= 0)
                co_return;
        } catch (...) {
            // Not back yet.
        }
        const auto left = std::chrono::milliseconds(deadline.remainingTime());
        if (left <= std::chrono::milliseconds::zero())
            break;
        // The pause is cut to the time left: with a poll interval of 2 s and 500 ms remaining, it
        // sleeps 500 ms.
        co_await QCoro::sleepFor(std::min(kRestartPoll, left));
    }
}

} // namespace kv
