#pragma once
#include "data/records.h"
#include "kv_export.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

class DbContext;

// Worker-side members of change capture. The sync engine runs them inside
// AppDatabase::whileImporting, so that an import is one transaction with capture off.
namespace change_capture {

// The row as stored, column name to value, in the table's column order; null when absent.
[[nodiscard]] KV_APP_EXPORT std::optional<nlohmann::ordered_json> syncRowJson(DbContext &ctx, const QString &table,
                                                                              const QString &id);
// Insert, or update on a conflicting id, from a column map; keys that are not columns of a
// synced table are refused before any SQL runs.
KV_APP_EXPORT void upsertSyncRow(DbContext &ctx, const QString &table, const nlohmann::ordered_json &row);
KV_APP_EXPORT void deleteSyncRow(DbContext &ctx, const QString &table, const QString &id);
// The first of updated_at, finished_at, started_at, created_at that holds a number; 0 when none.
[[nodiscard]] KV_APP_EXPORT qint64 rowVersion(const nlohmann::ordered_json &row);
// The outbox folded to one entry per row: the latest entry, at the place of the row's earliest.
[[nodiscard]] KV_APP_EXPORT QList<SyncOutboxData> pendingSyncChanges(DbContext &ctx);
KV_APP_EXPORT void clearSyncChanges(DbContext &ctx, const QList<SyncOutboxData> &exported);
[[nodiscard]] KV_APP_EXPORT qint64 countSyncChanges(DbContext &ctx);
// Sets the import flag ("1" silences the capture triggers).
KV_APP_EXPORT void setImporting(DbContext &ctx, bool importing);

} // namespace change_capture
} // namespace kv
