#pragma once
#include "kv_export.h"
#include "sync/sync_folder.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// A change file this machine does not accept as it stands. Like any failing file it holds its
// machine's import there, so it applies once replaced or once this build can read it.
class KV_APP_EXPORT SyncRefused : public SyncError {
public:
    using SyncError::SyncError;
};

// One change read from another machine's folder, checked and ready to apply.
struct KV_APP_EXPORT SyncChange {
    QString op; // "upsert" or "delete"
    QString table;
    QString id;
    // For an upsert: the row's columns in the table's order, without project_bookmark.
    nlohmann::ordered_json row;

    [[nodiscard]] bool isDelete() const { return op == QLatin1String("delete"); }
};

namespace sync {

// The tables that travel, parents before children.
[[nodiscard]] KV_APP_EXPORT const QStringList &syncedTables();
[[nodiscard]] KV_APP_EXPORT bool isSyncedTable(const QString &table);
// 8-4-4-4-12 hexadecimal digits.
[[nodiscard]] KV_APP_EXPORT bool isUuidShaped(const QString &text);

// The change file of one exported change; `row` only for an upsert.
[[nodiscard]] KV_APP_EXPORT nlohmann::ordered_json changeDocument(const QString &deviceId, qint64 ts, const QString &op,
                                                                  const QString &table, const QString &id,
                                                                  const std::optional<nlohmann::ordered_json> &row);

// Reads an incoming change file. No value for a table that does not sync (passed over).
// Throws SyncError when the text is not JSON (the file may still be arriving), and SyncRefused
// when it is no change this machine accepts: not an object, an op other than "upsert" or
// "delete", an id that is not UUID-shaped, a row whose id differs, a column the table does not
// have, a value that is no plain value, or an attachment whose stored path is not a bare stored name.
[[nodiscard]] KV_APP_EXPORT std::optional<SyncChange> parseChange(const QByteArray &text);

// The row as compared between machines: its columns in table order, without project_bookmark, compact.
[[nodiscard]] KV_APP_EXPORT std::string comparableText(const QString &table, const nlohmann::ordered_json &row);

// Whether an incoming row replaces the local one: the higher version wins; on equal versions
// the row whose comparable text sorts last, so that every machine keeps the same row.
// Identical rows give false.
[[nodiscard]] KV_APP_EXPORT bool incomingWins(const QString &table, const nlohmann::ordered_json &local,
                                              qint64 localVersion, const nlohmann::ordered_json &incoming,
                                              qint64 incomingVersion);

// Whether an incoming profile row moves the profile's base URL to another host.
[[nodiscard]] KV_APP_EXPORT bool baseUrlHostChanged(const nlohmann::ordered_json &local,
                                                    const nlohmann::ordered_json &incoming);

// The stamp of the next change file: never below the last one written, so names keep rising
// when the clock is set back.
[[nodiscard]] KV_APP_EXPORT qint64 nextStamp(qint64 nowMs, qint64 lastStamp);

} // namespace sync
} // namespace kv
