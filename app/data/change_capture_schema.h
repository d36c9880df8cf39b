#pragma once
#include "kv_export.h"

#include <QStringList>

namespace kv {

class SqliteConnection;

namespace change_capture {

// The synced tables, in export order.
[[nodiscard]] KV_APP_EXPORT const QStringList &syncedTables();
// The eighteen capture triggers: per synced table insert, update, delete. Each keeps at most a
// row's first and latest entry, which is all that pendingSyncChanges reads.
[[nodiscard]] KV_APP_EXPORT QStringList triggerStatements();
[[nodiscard]] KV_APP_EXPORT QStringList triggerNames();
// Serves the triggers' per-row lookups.
[[nodiscard]] KV_APP_EXPORT QString outboxIndexStatement();
KV_APP_EXPORT void createTriggers(SqliteConnection &db);
// Drops every entry but each row's first and last.
KV_APP_EXPORT void compactOutbox(SqliteConnection &db);
// Replaces triggers whose stored text is not ours (or that are missing) and compacts the outbox
// once. Returns true when it had to.
KV_APP_EXPORT bool repairTriggers(SqliteConnection &db);

} // namespace change_capture
} // namespace kv
