#pragma once
// One "machine" for the sync tests: its own data folder, database and attachments folder.
#include "data/app_database.h"
#include "fake_clock.h"
#include "new_id.h"
#include "sync/sync_engine.h"
#include "temp_dir.h"
#include "wait_task.h"


#include <memory>

namespace kv::test {

inline QDateTime atSecs(qint64 secs) { return QDateTime::fromSecsSinceEpoch(1700000000 + secs); }

struct SyncMachine {
    TempDir data;
    std::shared_ptr<AppDatabase> db;
    QString deviceId;
    FakeClock clock{QDateTime::fromMSecsSinceEpoch(1765870000000)};
    QStringList downloads; // paths the engine asked to download
    std::shared_ptr<SecretStore> secrets;

    explicit SyncMachine(QString id = newId()) : deviceId(std::move(id))
    {
        db = std::make_shared<AppDatabase>(data.filePath(QStringLiteral("korvane.sqlite")));
        data.mkdir(QStringLiteral("attachments"));
    }

    [[nodiscard]] QString attachmentsDir() const { return data.filePath(QStringLiteral("attachments")); }

    [[nodiscard]] std::unique_ptr<SyncEngine> engine(const QString &folder)
    {
        auto download = [this](QString path) -> QCoro::Task<bool> {
            downloads.append(path);
            return []() -> QCoro::Task<bool> { co_return false; }();
        };
        return std::make_unique<SyncEngine>(db, folder, deviceId, QStringLiteral("desk-") + deviceId.left(4),
                                            attachmentsDir(), download, secrets, clock.msecsFunction());
    }

    SyncReport exportTo(const QString &folder) { return waitTask(engine(folder)->exportPending()); }
    SyncReport importFrom(const QString &folder) { return waitTask(engine(folder)->importRemote()); }

    template<typename F>
    auto job(F fn)
    {
        return waitTask(db->run(std::move(fn)));
    }

    std::optional<nlohmann::ordered_json> row(const QString &table, const QString &id)
    {
        return waitTask(db->syncRowJson(table, id));
    }

    std::optional<QString> setting(const QString &key) { return waitTask(db->getSetting(key)); }
    qint64 outboxSize() { return waitTask(db->countSyncChanges()); }
};

} // namespace kv::test
