#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/records.h"

#include <QList>
#include <QMap>
#include <optional>

namespace kv {

// One conversation row; none when there is no such row.
extern KV_APP_EXPORT const StreamProviderFamily<std::optional<Conversation>> conversationProvider;
// A conversation's messages.
extern KV_APP_EXPORT const StreamProviderFamily<QList<Message>> messagesProvider;
// A conversation's attachments by message id, each list in the store's order. Messages without
// attachments have no entry.
extern KV_APP_EXPORT const StreamProviderFamily<QMap<QString, QList<Attachment>>> conversationAttachmentsProvider;
// The chats of the conversation list, in its order.
extern KV_APP_EXPORT const StreamProvider<QList<Conversation>> allConversationsProvider;

// The open conversation; screens assign it.
class KV_APP_EXPORT ActiveConversationId : public Notifier<std::optional<QString>> {
protected:
    std::optional<QString> build(Ref) override { return std::nullopt; }
};
extern KV_APP_EXPORT const NotifierProvider<ActiveConversationId> activeConversationIdProvider;

// Once a chat's screen is gone: drops what only it used (the chat's rows and the state built from
// them, unless another view still shows them) and the store's cached pages, then hands the freed
// heap back. Opening the chat again reads it afresh.
KV_APP_EXPORT QCoro::Task<> releaseConversationState(QString conversationId);

} // namespace kv
