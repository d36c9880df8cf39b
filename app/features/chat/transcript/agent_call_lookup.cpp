#include "features/chat/transcript/agent_call_lookup.h"

#include "data/app_database.h"

namespace kv {

QCoro::Task<std::optional<QString>> agentConversationFor(std::shared_ptr<AppDatabase> db, QString callId)
{
    if (!db || callId.isEmpty())
        co_return std::nullopt;
    std::optional<AgentRun> run;
    try {
        run = co_await db->getAgentRunByToolCall(callId);
    } catch (...) {
        co_return std::nullopt; // more than one run claims the call: show none of them
    }
    if (!run)
        co_return std::nullopt;
    const QString conversation = run->conversationId;
    co_return conversation;
}

} // namespace kv
