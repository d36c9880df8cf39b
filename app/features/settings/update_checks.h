#pragma once
#include "kv_export.h"
#include "core/platform/native_bridge.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kv {

// The host's updater as the settings show it: each call answers with the state the host reports
// afterwards, absent where there is no updater or its answer cannot be read.
class KV_APP_EXPORT UpdateChecks {
public:
    [[nodiscard]] static QCoro::Task<std::optional<UpdaterState>> state();
    [[nodiscard]] static QCoro::Task<std::optional<UpdaterState>> setAutomatic(bool enabled);
    // Starts a check and asks again once the host has had a moment to record it.
    [[nodiscard]] static QCoro::Task<std::optional<UpdaterState>> checkNow();
};

} // namespace kv
