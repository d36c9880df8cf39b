/*
 * Exposes conversations, messages and attachments as live streams of database queries, the
 * per-conversation ones keyed by conversation id. Each stream watches databaseProvider and hands
 * its query to deliverLive, which keeps the query for as long as the build.
 * releaseConversationState is the counterpart, called once a chat's screen has gone.
 */
#include "core/state/conversation_providers.h"

#include "core/state/app_providers.h"
#include "core/state/live_stream.h"
#include "core/platform/free_heap.h"
#include "data/app_database.h"

namespace kv {

const StreamProviderFamily<std::optional<Conversation>> conversationProvider{
    [](StreamRef<std::optional<Conversation>> ref, QString id) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchConversation(id));
    },
    QStringLiteral("conversationProvider")};

const StreamProviderFamily<QList<Message>> messagesProvider{
    [](StreamRef<QList<Message>> ref, QString id) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchMessages(id));
    },
    QStringLiteral("messagesProvider")};

const StreamProviderFamily<QMap<QString, QList<Attachment>>> conversationAttachmentsProvider{
    [](StreamRef<QMap<QString, QList<Attachment>>> ref, QString id) {
        const auto db = ref.watch(databaseProvider);
        // Regroups the flat rows on each delivery: rows for m1, m2, m1 give m1 two attachments and
        // m2 one.
        deliverLive(ref, db->watchAttachmentsForConversation(id), [](const QList<Attachment> &all) {
            QMap<QString, QList<Attachment>> byMessage;
            for (const Attachment &a : all)
                byMessage[a.messageId].append(a);
            return byMessage;
        });
    },
    QStringLiteral("conversationAttachmentsProvider")};

const StreamProvider<QList<Conversation>> allConversationsProvider{
    [](StreamRef<QList<Conversation>> ref) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchAllConversations());
    },
    QStringLiteral("allConversationsProvider")};

const NotifierProvider<ActiveConversationId> activeConversationIdProvider{QStringLiteral("activeConversationIdProvider")};

QCoro::Task<> releaseConversationState(QString conversationId)
{
    ProviderContainer::current().disposeUnwatched(conversationId);
    // Without this check, read() could open a database merely to empty its cache.
    if (ProviderContainer::current().contains(databaseProvider)) {
        // Holding the pointer keeps the database alive across the suspension below.
        const std::shared_ptr<AppDatabase> db = databaseProvider.read();
        try {
            co_await db->releaseMemory();
        } catch (...) {
        }
    }
    // Comes last, so that it covers the memory freed by both steps above.
    returnFreedHeap();
}

} // namespace kv
