#pragma once
#include "companion/bundled_package.h"
#include "companion/control_records.h"
#include "core/providers/async_value.h"
#include "data/records.h"
#include "features/server/engine_card.h"
#include "features/server/memory_bar.h"
#include "features/server/server_controller.h"
#include "features/server/server_format.h"
#include "kv_export.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kv {

class ArcSpinner;
class LogPane;
class SettingsGroup;

// The management card of one paired companion server: its status, engines and devices, and what
// its controller reports (the busy label with Cancel, the operation's log, toasts). It asks; the
// controller does.
class KV_APP_EXPORT ServerPanel : public QWidget {
    Q_OBJECT
public:
    explicit ServerPanel(Server server, QWidget *parent = nullptr);
    ~ServerPanel() override;

    [[nodiscard]] const Server &server() const { return m_server; }
    // The row as stored now (a new name, host or SSH user).
    void setServer(Server server);
    [[nodiscard]] const std::shared_ptr<ServerController> &controller() const { return m_controller; }
    [[nodiscard]] std::optional<QString> busy() const { return m_controller->busy(); }
    [[nodiscard]] QStringList logLines() const;

    // Stops the running operation: its request ends.
    void cancel();

    void pairAnother();
    void rotate();
    void forget();
    void installPackage();
    // Asks for a new memory limit for models and sends it.
    void changeMemoryLimit(companion::ServerMemory memory);
    // Uploads the carried package; the server installs it in place.
    void updatePackage(BundledPackage bundle);

Q_SIGNALS:
    void busyChanged();

private:
    void toast(const QString &message);
    void addLine(const QString &line);
    void followBusy();
    void showStatus();
    QWidget *buildHeader(const AsyncValue<ServerStatus> &status);
    QWidget *buildPaired(const QList<PairedClient> &clients);
    QWidget *buildPackageRow(const QString &installedVersion);
    void removeModel(const ServerEngineStatus &engine, const ServerModelFile &file);
    void switchModel(const ServerEngineStatus &engine);
    void installModel(const ServerEngineStatus &engine);
    void openLogs(const ServerEngineStatus &engine);
    void revokeDevice(const PairedClient &client);
    [[nodiscard]] bool thisMac() const;

    Server m_server;
    std::shared_ptr<ServerController> m_controller;
    SettingsGroup *m_group;
    ArcSpinner *m_spinner;
    QLabel *m_busyLabel;
    QPushButton *m_cancel;
    QWidget *m_body;
    QVBoxLayout *m_bodyLayout;
    LogPane *m_log;
};

} // namespace kv
