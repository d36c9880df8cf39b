#pragma once

#include "kv_export.h"

#include <QMap>
#include <QString>

#include <optional>

namespace kv {

// The application's environment with a developer-friendly PATH, TERM=dumb, NO_COLOR=1 and CI.
[[nodiscard]] KV_APP_EXPORT QMap<QString, QString> toolEnvironment(
    const std::optional<QMap<QString, QString>> &extra = std::nullopt);

} // namespace kv
