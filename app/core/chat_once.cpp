/*
 * Runs one chat request to its end and returns the streamed pieces as a single reply. Text is
 * appended as it arrives, while tool calls are gathered by index and added to the reply after the
 * stream ends.
 */
#include "core/chat_once.h"

#include <map>

namespace kv {

QString defaultTimeoutMessage(std::chrono::milliseconds duration)
{
    // Whole minutes, rounded down: 150 s reads as 2.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    return QStringLiteral("The server did not finish in %1 minutes.").arg(minutes);
}

namespace {

struct Partial {
    QString id;
    QString name;
    QString arguments;
};

} // namespace

QCoro::Task<OneShotReply> chatOnce(OpenAiClient client, ChatRequest request, std::chrono::milliseconds timeout)
{
    OneShotReply reply;
    std::map<int, Partial> partials;
    auto stream = endAfter(client.streamChat(std::move(request)), timeout);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        const ChatDelta &delta = *it;
        if (delta.content)
            reply.text += *delta.content;
        for (const ToolCallDelta &call : delta.toolCalls.value_or(QList<ToolCallDelta>())) {
            // Pieces of several calls may interleave, so the index picks the entry. A later id
            // replaces the earlier one, but names and arguments grow piece by piece.
            Partial &p = partials[call.index];
            if (call.id && !call.id->isEmpty())
                p.id = *call.id;
            if (call.name)
                p.name += *call.name;
            if (call.arguments)
                p.arguments += *call.arguments;
        }
    }
    // The map yields calls in index order. A call without an id gets one from its index, such as
    // call_once_0.
    for (const auto &[index, p] : partials)
        reply.toolCalls.append(ToolCall{p.id.isEmpty() ? QStringLiteral("call_once_%1").arg(index) : p.id, p.name, p.arguments});
    co_return reply;
}

} // namespace kv
