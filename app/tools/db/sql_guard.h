#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// Text checks on one SQL statement from a model: the first of two barriers, the read-only
// transaction of every pooled connection being the second.
namespace SqlGuard {
// Without leading white space and leading comments.
[[nodiscard]] KV_APP_EXPORT QString strip(const QString &sql);
[[nodiscard]] KV_APP_EXPORT std::optional<QString> firstKeyword(const QString &sql);
[[nodiscard]] KV_APP_EXPORT bool isSingleStatement(const QString &sql);
// Why db_query may not run the statement; absent when it may.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> readOnlyViolation(const QString &sql);
[[nodiscard]] KV_APP_EXPORT bool wantsLimit(const QString &sql);
[[nodiscard]] KV_APP_EXPORT QString withLimit(const QString &sql, int limit);
[[nodiscard]] KV_APP_EXPORT bool isDestructive(const QString &sql);
// What in a statement reaches past the database to the server's files, processes, locks or other
// databases (INTO OUTFILE, LOAD_FILE, pg_read_file, GET_LOCK, dblink…), as written; absent when
// nothing does. The text is read the ways the driver's server ("postgres", "mysql"; any other: all of
// them) may read it in its common modes, so string literals, quoted names and comments do not count,
// but MySQL's /*! … */ does.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> serverReach(const QString &sql, const QString &driver);
// The refusal of db_query for such a statement.
[[nodiscard]] KV_APP_EXPORT QString serverReachRefusal(const QString &what);
} // namespace SqlGuard

} // namespace kv
