#pragma once
#include "companion/bundled_package.h"
#include "companion/control_records.h"
#include "companion/server_control_client.h"
#include "core/providers/async_value.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kv {

class ArcSpinner;
class IconButton;
class LogPane;
class SettingsGroup;

// The state line of an engine: text and which colour its dot takes.
struct KV_APP_EXPORT EngineState {
    enum class Tone { fainter, success, faint, warning };
    QString text;
    Tone tone;
};
[[nodiscard]] KV_APP_EXPORT EngineState engineState(const ServerEngineStatus &engine);
// The engine's model, flags and url joined by "  ·  "; the url part is always there.
[[nodiscard]] KV_APP_EXPORT QString engineDetail(const ServerEngineStatus &engine);
// Header facts joined by "  ·  ".
[[nodiscard]] KV_APP_EXPORT QString serverFacts(const ServerStatus &status);
// The used-memory fill colour for a used fraction.
[[nodiscard]] KV_APP_EXPORT QColor usedMemoryColor(double fraction);

// One card per engine: state, detail, the action buttons and the model files.
class KV_APP_EXPORT EngineCard : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> start, stop, restart, logs, switchModel, installModel;
        std::function<void(ServerModelFile)> remove;
    };
    EngineCard(const ServerEngineStatus &engine, bool busy, Actions actions, QWidget *parent = nullptr);
};

// The management card of one paired companion server. Every streamed operation goes through run():
// one at a time, its progress in the log, its errors as toasts, and a Cancel beside the busy label.
class KV_APP_EXPORT ServerPanel : public QWidget {
    Q_OBJECT
public:
    using Op = std::function<QCoro::AsyncGenerator<ServerEvent>(ServerControlClient)>;

    explicit ServerPanel(Server server, QWidget *parent = nullptr);
    ~ServerPanel() override;

    [[nodiscard]] const Server &server() const { return m_server; }
    // The row as stored now (a new name, host or SSH user).
    void setServer(Server server);
    [[nodiscard]] std::optional<QString> busy() const { return m_busy; }
    [[nodiscard]] QStringList logLines() const;

    // The operation's result map, or none (busy, no client, failure, cancel or no result event).
    QCoro::Task<std::optional<ControlJson>> run(QString label, Op op);
    // Stops waiting for the running operation: its stream is dropped at its next event.
    void cancel();

    QCoro::Task<> pairAnother();
    QCoro::Task<> rotate();
    QCoro::Task<> forget();
    QCoro::Task<> installPackage();
    // Asks for a new memory limit for models and sends it.
    QCoro::Task<> changeMemoryLimit(companion::ServerMemory memory);
    // Uploads the carried package; the server installs it in place.
    QCoro::Task<> updatePackage(BundledPackage bundle);

Q_SIGNALS:
    void busyChanged();

private:
    struct Run;
    QCoro::Task<std::optional<ServerControlClient>> client();
    QCoro::Task<bool> confirm(QString title, QString body);
    void toast(const QString &message);
    void addLine(const QString &line);
    // Cancel is offered only where it ends the request.
    void setBusy(std::optional<QString> label, bool cancellable = true);
    void showStatus();
    QWidget *buildHeader(const AsyncValue<ServerStatus> &status);
    void refreshStatus();
    enum class EngineVerb { Start, Stop, Restart };
    void engineAction(ServerEngine engine, const QString &title, EngineVerb verb);
    QCoro::Task<> removeModel(ServerEngineStatus engine, ServerModelFile file);
    QCoro::Task<> switchModel(ServerEngineStatus engine);
    QCoro::Task<> installModel(ServerEngineStatus engine);
    QCoro::Task<> openLogs(ServerEngineStatus engine);
    QWidget *buildPaired(const QList<PairedClient> &clients);
    QWidget *buildPackageRow(const QString &installedVersion);
    [[nodiscard]] bool thisMac() const;
    void busyToast();
    QCoro::Task<> revokeDevice(PairedClient client);

    Server m_server;
    std::optional<QString> m_busy;
    std::shared_ptr<Run> m_run;
    SettingsGroup *m_group;
    ArcSpinner *m_spinner;
    QLabel *m_busyLabel;
    QPushButton *m_cancel;
    QWidget *m_body;
    QVBoxLayout *m_bodyLayout;
    LogPane *m_log;
    QMetaObject::Connection m_statusWatch;
};

} // namespace kv
