#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kv {

// Store reads the chat header needs before it opens a screen; absent when the row is gone or
// cannot be read.
class KV_APP_EXPORT HeaderLookups {
public:
    [[nodiscard]] static QCoro::Task<std::optional<Profile>> profile(QString profileId);
    [[nodiscard]] static QCoro::Task<std::optional<Conversation>> conversation(QString conversationId);
};

} // namespace kv
