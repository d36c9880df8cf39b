#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>

#include <chrono>

namespace kv {

// Waits `duration`, or less when the token is cancelled meanwhile. True when the wait ran out,
// false when it was cut short, so every wait of a reply (load polls, retry waits) obeys Stop.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> waitUnlessStopped(std::chrono::milliseconds duration,
                                                                 CancellationTokenPtr token);

} // namespace kv
