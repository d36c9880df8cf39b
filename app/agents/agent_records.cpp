#include "agents/agent_records.h"

namespace kv {

AgentLiveState AgentLiveState::copyWith(Changes c) const
{
    AgentLiveState next = *this;
    if (c.activity)
        next.activity = *c.activity;
    if (c.completionTokens)
        next.completionTokens = *c.completionTokens;
    if (c.promptTokens)
        next.promptTokens = *c.promptTokens;
    if (c.server)
        next.server = c.server;
    if (c.status)
        next.status = *c.status;
    if (c.step)
        next.step = *c.step;
    return next;
}

bool AgentLiveState::isActive() const
{
    return status == AgentStatus::Running || status == AgentStatus::Queued;
}

int AgentsState::activeCount() const
{
    int n = 0;
    for (const AgentLiveState &live : runs)
        n += live.isActive() ? 1 : 0;
    return n;
}

void CancelToken::cancel()
{
    m_cancelled = true;
    if (subscription)
        subscription->cancel();
    if (onCancel) {
        // The callback may clear itself.
        const Callback end = onCancel;
        end();
    }
    const std::vector<Callback> listeners = m_listeners;
    for (const Callback &listener : listeners)
        listener();
}

} // namespace kv
