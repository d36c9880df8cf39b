#pragma once
#include "data/app_settings.h"
#include "kv_export.h"
#include "sync/sync_engine.h"
#include "sync/sync_status.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

class AppDatabase;
class NativeBridge;
class SecretStore;

// What drives the periodic runs. The service's own uses a QTimer; tests drive one by hand.
class KV_APP_EXPORT SyncTimer {
public:
    virtual ~SyncTimer();
    // Calls tick every interval until stopped; starting again replaces the previous schedule.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isActive() const = 0;
};

// Decides when sync runs: at once when it is switched on with a folder, then every interval,
// never two runs at a time; keeps the status the settings dialog shows.
class KV_APP_EXPORT SyncService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval{10000};

    struct Dependencies {
        std::shared_ptr<AppDatabase> db;
        std::shared_ptr<NativeBridge> bridge;
        std::function<QString()> attachmentsDir; // asked once per run
        std::shared_ptr<SecretStore> secrets;    // none: a moved profile keeps its key
        std::unique_ptr<SyncTimer> timer;        // none: a QTimer
        std::function<QDateTime()> now;          // none: the system clock
        std::chrono::milliseconds interval = kInterval;
    };

    explicit SyncService(Dependencies deps, QObject *parent = nullptr);
    ~SyncService() override;

    [[nodiscard]] const SyncStatus &status() const { return m_status; }
    // A new settings map: takes enabled and folder into the status, then reconfigures as a
    // step of its own right after this one.
    const SyncStatus &settingsChanged(const SettingsMap &map);
    // One run, unless one is under way.
    QCoro::Task<> syncNow();
    // Stops the periodic runs until the next reconfiguration; a run under way completes.
    void stopTimer();
    [[nodiscard]] bool timerActive() const;

Q_SIGNALS:
    void statusChanged();
    // A run wrote or deleted rows from another machine.
    void rowsReceived();

private:
    QCoro::Task<> configure(std::optional<QString> bookmark, bool enabled, std::optional<QString> folderPath);
    QCoro::Task<std::unique_ptr<SyncEngine>> engine();
    void setStatus(SyncStatus status);

    Dependencies m_deps;
    SyncStatus m_status;
    bool m_running = false;
    std::optional<QString> m_resolvedPath;
    quint64 m_generation = 0;
};

} // namespace kv
