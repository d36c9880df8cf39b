#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// "0m", "59m", "1h 0m", "1d 1h"; empty when absent.
[[nodiscard]] KV_APP_EXPORT QString formatUptime(std::optional<qint64> seconds);
// The server panel's own sizes: "1023 B", "2 KB", "1.0 MB", "1.5 GB", "1024.0 TB" (units of 1024,
// whole B and KB, one decimal above; halves away from zero).
[[nodiscard]] KV_APP_EXPORT QString formatServerBytes(qint64 bytes);

} // namespace kv
