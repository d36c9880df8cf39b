/*
 * Each call reads the database handle from its provider before the first suspension and holds it
 * in a local across the await, so a store exception leaves through the returned task to its
 * awaiter.
 */
#include "features/chat/settings/conversation_writes.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

QCoro::Task<> ConversationWrites::update(QString conversationId, ConversationPatch change)
{
    auto db = databaseProvider.read();
    (void)co_await db->updateConversation(conversationId, change);
}

QCoro::Task<> ConversationWrites::setSetting(QString key, QString value)
{
    auto db = databaseProvider.read();
    co_await db->setSetting(key, value);
}

QCoro::Task<> ConversationWrites::undoCompaction(QString summaryId)
{
    auto db = databaseProvider.read();
    co_await db->undoCompaction(summaryId);
}

} // namespace kv
