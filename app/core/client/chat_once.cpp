/*
 * Gathers a streamed chat completion into one reply: text is joined as it arrives and tool call
 * pieces go through a ToolCallAssembler. The time limit wraps the client's stream and the optional
 * cancel token wraps that.
 */
#include "core/client/chat_once.h"

#include "core/client/stream_cancel.h"
#include "core/client/tool_call_assembler.h"

namespace kv {

QString defaultTimeoutMessage(std::chrono::milliseconds duration)
{
    // The cast truncates: 90 seconds gives 1, under a minute gives 0.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    return QStringLiteral("The server did not finish in %1 minutes.").arg(minutes);
}

QCoro::Task<OneShotReply> chatOnce(OpenAiClient client, ChatRequest request, std::chrono::milliseconds timeout,
                                   CancellationTokenPtr stop)
{
    OneShotReply reply;
    ToolCallAssembler calls;
    auto limited = endAfter(client.streamChat(std::move(request)), timeout);
    auto stream = stop ? cancelWith(std::move(limited), stop) : std::move(limited);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        const ChatDelta &delta = *it;
        if (delta.content)
            reply.text += *delta.content;
        calls.add(delta);
    }
    // Read only after the loop, since later deltas may still extend a call.
    reply.toolCalls = calls.calls(QStringLiteral("call_once_"));
    co_return reply;
}

} // namespace kv
