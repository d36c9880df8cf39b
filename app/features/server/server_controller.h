#pragma once
#include "companion/bundled_package.h"
#include "companion/control_records.h"
#include "companion/pairing_service.h"
#include "companion/server_control_client.h"
#include "core/async/cancellation_token.h"
#include "kv_export.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

// An engine's log lines, or why they could not be read.
struct KV_APP_EXPORT ServerLogs {
    std::optional<QStringList> lines;
    std::optional<QString> error;
};

// The end of pairing with a server: the stored outcome and the profile to make active (when none
// was), or the failure's text.
struct KV_APP_EXPORT PairAttempt {
    std::optional<PairOutcome> outcome;
    std::optional<QString> selectProfile;
    QString failure;
};
// Pairs with host and has everything that reads the new keys and addresses read them again.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<PairAttempt> pairWithServer(QString code, QString device, QString host);

// Everything one paired companion server is asked to do, without widgets. One operation at a time:
// its label is busy(), its progress goes to the log, its errors to toast(). A view shows these
// through the signals and asks for operations; each running operation keeps the controller alive,
// so it finishes (and stores what it must) even when its view has gone.
class KV_APP_EXPORT ServerController : public QObject, public std::enable_shared_from_this<ServerController> {
    Q_OBJECT
public:
    using Op = std::function<QCoro::AsyncGenerator<ServerEvent>(ServerControlClient)>;

    // How long an updated server gets to come back with its new version, and how often it is asked.
    static constexpr std::chrono::milliseconds kRestartWait{4000};
    static constexpr std::chrono::milliseconds kRestartPoll{500};

    [[nodiscard]] static std::shared_ptr<ServerController> create(QString serverId);

    [[nodiscard]] const QString &serverId() const { return m_serverId; }
    [[nodiscard]] std::optional<QString> busy() const { return m_busy; }
    // Whether Cancel ends the running operation's request.
    [[nodiscard]] bool cancellable() const { return m_cancellable; }
    [[nodiscard]] const QStringList &logLines() const { return m_log; }

    // The server's control client; toasts "Server not found" when there is none.
    QCoro::Task<std::optional<ServerControlClient>> client();

    // The operation's result map, or none (busy, no client, failure, cancel or no result event).
    QCoro::Task<std::optional<ControlJson>> run(QString label, Op op);
    // Ends the running operation's request and frees the controller at once.
    void cancel();

    enum class EngineVerb { Start, Stop, Restart };
    QCoro::Task<> engineAction(ServerEngine key, QString title, EngineVerb verb);
    QCoro::Task<> removeModel(ServerEngine key, QString id);
    QCoro::Task<> switchModel(ServerEngine key, QString title, QString model, QStringList flags);
    QCoro::Task<> installModel(ServerEngine key, QString model);
    QCoro::Task<> updateEngines();
    // Rotates the keys and stores the new ones the server answers.
    QCoro::Task<> rotate();
    QCoro::Task<> revoke(QString name);
    // The outcome's text ("Forgot …" or the failure).
    QCoro::Task<QString> forget(QString name);
    QCoro::Task<std::optional<PairingCode>> newPairingCode();
    QCoro::Task<ServerLogs> logs(ServerEngine key);
    QCoro::Task<> setMemoryLimit(bool automatic, std::optional<qint64> mb);
    // Uploads the carried package; busy until the server answers with its new version (or kRestartWait).
    QCoro::Task<> updatePackage(BundledPackage bundle);

    // A failure's text for the user.
    [[nodiscard]] static QString failureText(std::exception_ptr error);
    // The lines of a package update's answer ("lines"), non-text elements as their JSON.
    [[nodiscard]] static QStringList answerLines(const ControlJson &answer);
    // The toast after a new memory limit.
    [[nodiscard]] static QString memoryLimitText(const companion::ServerMemory &answer);

Q_SIGNALS:
    void busyChanged();
    void logCleared();
    void lineAdded(const QString &line);
    void toast(const QString &message);

private:
    explicit ServerController(QString serverId);

    void setBusy(std::optional<QString> label, bool cancellable = true);
    void clearLog();
    void addLine(const QString &line);
    void busyToast();
    QCoro::Task<> waitUntilBack(ServerControlClient client, QString version);

    QString m_serverId;
    std::optional<QString> m_busy;
    bool m_cancellable = true;
    QStringList m_log;
    // The running operation's own; Cancel sets it and the run's request ends.
    CancellationTokenPtr m_running;
};

} // namespace kv
