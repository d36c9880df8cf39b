#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace kv {

class AppDatabase;

// The conversation of the agent run a spawn_agent call started; none when no run carries the
// call id yet, or the lookup fails.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> agentConversationFor(std::shared_ptr<AppDatabase> db,
                                                                                    QString callId);

} // namespace kv
