/*
 * Feeds the live row of one conversation, chosen by id, from its core query to the provider
 * through deliverLive, and defines the separate provider for the open conversation's id.
 */
#include "core/conversation_providers.h"

#include "core/app_providers.h"
#include "core/core_queries.h"
#include "core/live_stream.h"

namespace kv {

const StreamProviderFamily<std::optional<Conversation>> conversationProvider{
    [](StreamRef<std::optional<Conversation>> ref, QString id) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, core_queries::watchConversation(*db, id));
    },
    QStringLiteral("conversationProvider")};

const NotifierProvider<ActiveConversationId> activeConversationIdProvider{QStringLiteral("activeConversationIdProvider")};

} // namespace kv
