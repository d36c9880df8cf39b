/*
 * Turns a settings map into a schedule of sync runs and publishes each run's outcome as a status.
 * A settings change updates the status at once and queues configure, which resolves the folder,
 * starts the timer and runs the first sync. Every run reads the settings from the database again
 * and builds a fresh engine, then exports before it imports. The service may be destroyed at any
 * wait, so coroutines keep what they need in shared pointers and check a QPointer before touching
 * members again.
 */
#include "sync/sync_service.h"

#include "core/platform/native_bridge.h"
#include "data/app_database.h"
#include "sync/sync_failure.h"
#include "data/row_id.h"

#include <QPointer>
#include <QSysInfo>
#include <QTimer>

namespace kv {

namespace {

const QString kEnabled = QStringLiteral("sync.enabled");
const QString kFolderPath = QStringLiteral("sync.folderPath");
const QString kFolderBookmark = QStringLiteral("sync.folderBookmark");
const QString kDeviceId = QStringLiteral("sync.deviceId");
const QString kDeviceName = QStringLiteral("sync.deviceName");

class QtSyncTimer final : public SyncTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> tick) override
    {
        // Drops the previous tick's connection; without this a restarted timer would call both the
        // old tick and the new one.
        m_timer.disconnect();
        QObject::connect(&m_timer, &QTimer::timeout, [tick] { tick(); });
        m_timer.start(interval);
    }
    void stop() override { m_timer.stop(); }
    [[nodiscard]] bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

// The host is asked and waited for; the engine goes on as if nothing arrived yet.
QCoro::Task<bool> askDownload(std::shared_ptr<NativeBridge> bridge, QString path)
{
    (void)co_await bridge->downloadUbiquitousItem(path);
    co_return false;
}

struct RunResult {
    SyncReport report;
    qint64 pending = 0;
    QList<nlohmann::ordered_json> devices;
};

// One run over an engine of its own, so that it completes even when the service goes meanwhile.
QCoro::Task<RunResult> runOnce(std::shared_ptr<SyncEngine> engine, std::shared_ptr<AppDatabase> db)
{
    RunResult result;
    // An exception here ends the run before the import, and the caller then gets no partial
    // report.
    const SyncReport exported = co_await engine->exportPending();
    const SyncReport imported = co_await engine->importRemote();
    result.report = SyncReport::merged(exported, imported);
    result.pending = co_await db->countSyncChanges();
    result.devices = co_await engine->devices();
    co_return result;
}

} // namespace

SyncTimer::~SyncTimer() = default;

SyncService::SyncService(Dependencies deps, QObject *parent) : QObject(parent), m_deps(std::move(deps))
{
    if (!m_deps.timer)
        m_deps.timer = std::make_unique<QtSyncTimer>();
    if (!m_deps.now)
        m_deps.now = [] { return QDateTime::currentDateTime(); };
}

SyncService::~SyncService() { m_deps.timer->stop(); }

void SyncService::setStatus(SyncStatus status)
{
    // An equal status emits nothing, so repeated settings maps do not wake the listeners.
    if (status == m_status)
        return;
    m_status = std::move(status);
    Q_EMIT statusChanged();
}

void SyncService::stopTimer() { m_deps.timer->stop(); }

bool SyncService::timerActive() const { return m_deps.timer->isActive(); }

const SyncStatus &SyncService::settingsChanged(const SettingsMap &map)
{
    // A missing key yields an empty string, so sync counts as off until the value is exactly "1".
    const bool enabled = map.value(kEnabled) == QLatin1String("1");
    const std::optional<QString> folderPath =
        map.contains(kFolderPath) ? std::optional<QString>(map.value(kFolderPath)) : std::nullopt;
    const std::optional<QString> bookmark =
        map.contains(kFolderBookmark) ? std::optional<QString>(map.value(kFolderBookmark)) : std::nullopt;

    // Starts from the current status to keep the last report, error and running flag.
    SyncStatus next = m_status;
    next.enabled = enabled;
    next.folderPath = folderPath;
    setStatus(next);
    QPointer<SyncService> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, bookmark, enabled, folderPath] {
            if (self)
                self->configure(bookmark, enabled, folderPath);
        },
        Qt::QueuedConnection);
    return m_status;
}

QCoro::Task<> SyncService::configure(std::optional<QString> bookmark, bool enabled, std::optional<QString> folderPath)
{
    // Marks this call as the latest. If call 1 is still waiting for its bookmark when call 2
    // raises the counter to 2, call 1 resumes, finds 1 != 2 and leaves without starting the timer.
    const quint64 generation = ++m_generation;
    // Stopped before the checks below, so switching sync off or removing the folder also ends the
    // periodic runs.
    m_deps.timer->stop();
    m_resolvedPath.reset();
    if (!enabled || !folderPath)
        co_return;
    std::optional<QString> resolved = folderPath;
    // An empty bookmark means none could be made: the stored path is used as it is.
    if (bookmark && !bookmark->isEmpty()) {
        QPointer<SyncService> self(this);
        std::shared_ptr<NativeBridge> bridge = m_deps.bridge;
        std::optional<QString> answer;
        try {
            answer = co_await bridge->resolveBookmark(*bookmark);
        } catch (...) {
            co_return; // this configuration ends here; the next settings change tries again
        }
        if (!self || generation != m_generation)
            co_return;
        if (answer)
            resolved = answer;
    }
    m_resolvedPath = resolved;
    QPointer<SyncService> self(this);
    m_deps.timer->start(m_deps.interval, [self] {
        if (self)
            self->syncNow();
    });
    // Does nothing if a run is already under way; the next attempt is then the first tick, 10
    // seconds later by default.
    syncNow();
}

QCoro::Task<std::unique_ptr<SyncEngine>> SyncService::engine()
{
    QPointer<SyncService> self(this);
    std::shared_ptr<AppDatabase> db = m_deps.db;
    const SettingsMap settings = co_await db->getAllSettings();
    if (!self || settings.value(kEnabled) != QLatin1String("1"))
        co_return std::unique_ptr<SyncEngine>();
    // The path resolved from the bookmark wins; the stored one serves while none is resolved.
    const QString folder = m_resolvedPath.value_or(settings.value(kFolderPath));
    if (folder.isEmpty())
        co_return std::unique_ptr<SyncEngine>();
    QString deviceId = settings.value(kDeviceId);
    if (deviceId.isEmpty()) {
        // Stored before the first engine exists, because the import skips this machine's own
        // folder by this id and a changing id would make it read its own changes back.
        deviceId = newRowId();
        co_await db->setSetting(kDeviceId, deviceId);
        if (!self)
            co_return std::unique_ptr<SyncEngine>();
    }
    QString deviceName = settings.value(kDeviceName);
    if (deviceName.isEmpty())
        deviceName = QSysInfo::machineHostName();
    std::shared_ptr<NativeBridge> bridge = m_deps.bridge;
    // Captures the bridge and not the service, since the engine can outlive the service.
    SyncEngine::DownloadRequest download = [bridge](QString path) { return askDownload(bridge, path); };
    co_return std::make_unique<SyncEngine>(db, folder, deviceId, deviceName, m_deps.attachmentsDir(), download,
                                           m_deps.secrets);
}

QCoro::Task<> SyncService::syncNow()
{
    if (m_running)
        co_return;
    // Set before the first wait, so that a call meanwhile returns at once.
    m_running = true;
    QPointer<SyncService> self(this);
    std::shared_ptr<AppDatabase> db = m_deps.db;
    std::unique_ptr<SyncEngine> made;
    std::exception_ptr failure;
    try {
        made = co_await engine();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Sync is off or has no folder: no error, and the status stays untouched. A failure of
    // engine() goes on instead, to be reported below.
    if (!made && !failure) {
        m_running = false;
        co_return;
    }
    SyncStatus running = m_status;
    running.running = true;
    running.lastError.reset();
    setStatus(running);

    std::optional<RunResult> result;
    if (made) {
        try {
            result = co_await runOnce(std::shared_ptr<SyncEngine>(std::move(made)), db);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self)
        co_return;
    // Copied afresh after the run, so a folder or enabled flag changed meanwhile is not
    // overwritten by the older copy.
    SyncStatus done = m_status;
    done.lastRun = m_deps.now();
    if (result) {
        done.lastReport = result->report;
        done.pending = result->pending;
        done.devices = result->devices;
        done.lastError = result->report.errors.isEmpty() ? std::nullopt
                                                         : std::optional<QString>(result->report.errors.first());
    } else {
        // Only the error and the time change here; the report, pending count and devices of the
        // last completed run remain.
        done.lastError = sync::failureText(failure);
    }
    done.running = false;
    // Cleared before the signals, so a slot that calls syncNow can start a new run.
    m_running = false;
    setStatus(done);
    if (result && (result->report.received > 0 || result->report.deleted > 0))
        Q_EMIT rowsReceived();
}

} // namespace kv
