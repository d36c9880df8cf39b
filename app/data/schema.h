#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

namespace kv {

class SqliteConnection;

namespace schema {

inline constexpr int kVersion = 9;

// The two plain indexes.
[[nodiscard]] KV_APP_EXPORT QStringList indexStatements();
// How SQLite keeps a CREATE statement in sqlite_master: without "IF NOT EXISTS" and the ";".
[[nodiscard]] KV_APP_EXPORT QString storedForm(QString statement);
// True when every named trigger is stored as its statement says.
[[nodiscard]] bool triggersStoredAs(SqliteConnection &db, const QStringList &names, const QStringList &statements);
// Drops and creates the named triggers again unless every one is stored as its statement says;
// true when they were replaced.
[[nodiscard]] bool replaceChangedTriggers(SqliteConnection &db, const QStringList &names, const QStringList &statements);

// Brings a freshly opened connection to the current schema: creation at version 0, upgrade
// steps for older files, then the opening step; all in one transaction, the version written
// last. A file from a newer version is refused unchanged; a current one with nothing to repair
// or reset is only read.
KV_APP_EXPORT void migrate(SqliteConnection &db);

} // namespace schema
} // namespace kv
