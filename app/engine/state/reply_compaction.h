#pragma once
#include "core/async/cancellation_token.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "engine/state/chat_state.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

// What compaction needs from the chat engine that runs it.
struct KV_APP_EXPORT CompactionHooks {
    std::function<ChatState()> state;
    std::function<void(ChatStateChanges)> publish;
    // Estimated tokens of the tool definitions of the conversation's latest reply.
    std::function<qint64(const QString &conversationId)> toolDefinitionTokens;
    // The conversation's project folder, its bookmark resolved; the stored path when not set.
    std::function<QCoro::Task<std::optional<QString>>(Conversation)> projectRoot;
};

// Compaction as the chat engine and the screens call it: the reply loop's automatic trigger,
// compact-now and wrap-up. At most one compaction per conversation runs at a time.
class KV_APP_EXPORT ReplyCompaction {
public:
    virtual ~ReplyCompaction() = default;

    // The new summary row's id; none when there was nothing to compact, the conversation was busy,
    // the compaction failed (see compactionError) or Stop ended it.
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> compactNow(QString conversationId, bool automatic = false,
                                                                         bool midReply = false,
                                                                         CancellationTokenPtr stop = {}) = 0;
    // Compacts when the next request would fill at least max(atLeast, threshold) of the window.
    [[nodiscard]] virtual QCoro::Task<> maybeAutoCompact(QString conversationId, double atLeast = 0.0,
                                                         bool midReply = false, CancellationTokenPtr stop = {}) = 0;
    // The note topics saved, in order.
    [[nodiscard]] virtual QCoro::Task<QStringList> wrapUp(QString conversationId) = 0;
    [[nodiscard]] virtual bool isCompacting(const QString &conversationId) const = 0;
};

// The compaction a chat engine runs over its hooks. Declared here, defined by the compaction
// feature: the engine includes nothing of it, and a build without it does not link.
[[nodiscard]] KV_APP_EXPORT std::shared_ptr<ReplyCompaction> makeReplyCompaction(CompactionHooks hooks);

// The app's chat engine as compaction's screens see it: its state, and the compaction it runs.
extern KV_APP_EXPORT const Provider<ChatState> chatStateProvider;
extern KV_APP_EXPORT const Provider<std::shared_ptr<ReplyCompaction>> replyCompactionProvider;

} // namespace kv
