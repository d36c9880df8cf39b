/*
 * Drains a chat stream into a plain value, so a test can look at the deltas and at the way the
 * stream ended side by side. The collector takes client and request by value, so its coroutine
 * frame owns both across each suspension.
 */
#pragma once
#include "core/client/connection_errors.h"
#include "core/client/openai_client.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kv::test {

struct Collected {
    QList<ChatDelta> deltas;
    std::optional<ConnectionException> error;

    [[nodiscard]] QString content() const
    {
        QString out;
        for (const ChatDelta &d : deltas)
            out += d.content.value_or(QString());
        return out;
    }
    [[nodiscard]] QString reasoning() const
    {
        QString out;
        for (const ChatDelta &d : deltas)
            out += d.reasoning.value_or(QString());
        return out;
    }
};

// Runs one chat stream to its end.
inline QCoro::Task<Collected> collectStream(OpenAiClient client, ChatRequest request)
{
    Collected out;
    auto stream = client.streamChat(std::move(request));
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
            out.deltas.append(*it);
    } catch (const ConnectionException &e) {
        // A connection failure becomes data and the deltas before it are kept; an exception of
        // another type still goes to the awaiting caller.
        out.error = e;
    }
    co_return out;
}

inline ChatRequest simpleRequest(const QString &text = QStringLiteral("hi"))
{
    ChatRequest r;
    r.model = QStringLiteral("m");
    r.messages = {ChatMessageInput{QStringLiteral("user"), text}};
    return r;
}

} // namespace kv::test
