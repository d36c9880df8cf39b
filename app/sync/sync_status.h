#pragma once
#include "kv_export.h"
#include "sync/sync_report.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// What the settings dialog shows of sync.
struct KV_APP_EXPORT SyncStatus {
    bool enabled = false;
    std::optional<QString> folderPath;
    bool running = false;
    std::optional<QDateTime> lastRun;          // end of the last run, successful or not
    std::optional<SyncReport> lastReport;      // the merged report of the last run that did not fail
    std::optional<QString> lastError;          // the first error of the last run
    qint64 pending = 0;                        // outbox rows left after the last run
    QList<nlohmann::ordered_json> devices;     // device records found after the last run

    bool operator==(const SyncStatus &) const = default;
};

} // namespace kv
