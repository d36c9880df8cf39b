#pragma once
#include "core/client/chat_request.h"
#include "kv_export.h"

#include <QList>

namespace kv {

// How much of the next request a server that has just read the last one would read again.
class KV_APP_EXPORT PrepareNext {
public:
    // Below this many tokens to read again, reading ahead is not worth a request.
    static constexpr int kMinUnreadTokens = 1500;

    // Leading positions at which both lists have equal JSON texts.
    [[nodiscard]] static int commonPrefix(const QList<ChatMessageInput> &a, const QList<ChatMessageInput> &b);
    // Estimated tokens of `next` after the part it shares with `sent`; 0 when all of `sent` is kept.
    [[nodiscard]] static int unreadTokens(const QList<ChatMessageInput> &sent, const QList<ChatMessageInput> &next);
    // The JSON text's length in UTF-16 units over 4, rounded up.
    [[nodiscard]] static int estimateTokens(const ChatMessageInput &message);
};

} // namespace kv
