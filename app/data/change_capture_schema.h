#pragma once
#include "kv_export.h"

#include <QStringList>

namespace kv {

class SqliteConnection;

namespace change_capture {

// The synced tables, in export order.
[[nodiscard]] KV_APP_EXPORT const QStringList &syncedTables();
// The eighteen capture triggers: per synced table insert, update, delete.
[[nodiscard]] KV_APP_EXPORT QStringList triggerStatements();
KV_APP_EXPORT void createTriggers(SqliteConnection &db);

} // namespace change_capture
} // namespace kv
