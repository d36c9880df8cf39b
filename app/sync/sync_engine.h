#pragma once
#include "data/records.h"
#include "kv_export.h"
#include "sync/sync_change.h"
#include "sync/sync_folder.h"
#include "sync/sync_report.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace kv {

class AppDatabase;
class SecretStore;


// One run's file work for this machine: exports the captured changes as change files and
// applies the other machines' change files, last writer wins by row version. Made afresh for
// every run; what persists is the folder, the outbox and the sync settings.
class KV_APP_EXPORT SyncEngine {
public:
    // Asks the system to download a placeholder, given its full path; the answer is not used.
    using DownloadRequest = std::function<QCoro::Task<bool>(QString path)>;
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    enum class Applied { None, Upsert, Delete };

    // secrets: where a profile's API key is dropped when another machine deletes the profile or
    // moves it to another host (none: nothing is dropped). clock: for change-file stamps (none:
    // the system clock).
    SyncEngine(std::shared_ptr<AppDatabase> db, QString folder, QString deviceId, QString deviceName,
               QString attachmentsDir, DownloadRequest requestDownload, std::shared_ptr<SecretStore> secrets = {},
               Clock clock = {});

    [[nodiscard]] QCoro::Task<SyncReport> exportPending();
    [[nodiscard]] QCoro::Task<SyncReport> importRemote();
    // The device records found in the folder, this machine's included.
    [[nodiscard]] QCoro::Task<QList<nlohmann::ordered_json>> devices();

    [[nodiscard]] const SyncFolder &folder() const { return m_folder; }

private:
    struct Pending;

    [[nodiscard]] QCoro::Task<QList<Pending>> readPending(QList<SyncOutboxData> outbox, SyncReport *report);
    [[nodiscard]] QCoro::Task<> importDevice(QString device, SyncReport *report);
    [[nodiscard]] QCoro::Task<> retryParked(QString device, SyncReport *report);
    [[nodiscard]] QCoro::Task<> retryMissingFiles(SyncReport *report);
    // Reads, checks and applies one change file, counting it in the report; throws on failure.
    [[nodiscard]] QCoro::Task<std::optional<SyncChange>> applyFile(QString path, SyncReport *report);
    [[nodiscard]] QCoro::Task<Applied> apply(SyncChange change, SyncReport *report);
    [[nodiscard]] QCoro::Task<> copyAttachmentOut(QString storedPath);
    // Whether the local file is there afterwards.
    [[nodiscard]] QCoro::Task<bool> copyAttachmentIn(QString storedPath);
    [[nodiscard]] QCoro::Task<> touchDevice();
    [[nodiscard]] QCoro::Task<QStringList> listSetting(QString key);
    [[nodiscard]] QCoro::Task<> storeListSetting(QString key, QStringList values);

    std::shared_ptr<AppDatabase> m_db;
    SyncFolder m_folder;
    QString m_deviceId;
    QString m_deviceName;
    QString m_attachmentsDir;
    DownloadRequest m_requestDownload;
    std::shared_ptr<SecretStore> m_secrets;
    Clock m_clock;
};

} // namespace kv
