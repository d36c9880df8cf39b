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
} // namespace SqlGuard

} // namespace kv
