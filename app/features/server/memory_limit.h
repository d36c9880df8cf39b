#pragma once
#include "core/platform/tailscale_status.h"
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// Whether host names the computer the application runs on (loopback, or this device's tailnet
// name, also as a bare machine name).
[[nodiscard]] KV_APP_EXPORT bool serverIsThisMac(const std::optional<QString> &host, const std::optional<TailscaleStatus> &status);
// MB as "48 GB" or "23.4 GB".
[[nodiscard]] KV_APP_EXPORT QString formatGb(qint64 mb);

} // namespace kv
