#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// The absolute path of a stored file when it really lies inside root (links resolved), else
// none. Stored paths arrive by sync, so they are never opened, saved or revealed unchecked.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> confinedPath(const QString &root, const QString &storedPath);

} // namespace kv
