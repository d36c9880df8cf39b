#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/records.h"

#include <optional>

namespace kv {

// One conversation row; none when there is no such row.
extern KV_APP_EXPORT const StreamProviderFamily<std::optional<Conversation>> conversationProvider;

// The open conversation; screens assign it.
class KV_APP_EXPORT ActiveConversationId : public Notifier<std::optional<QString>> {
protected:
    std::optional<QString> build(Ref) override { return std::nullopt; }
};
extern KV_APP_EXPORT const NotifierProvider<ActiveConversationId> activeConversationIdProvider;

} // namespace kv
