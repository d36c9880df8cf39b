/*
 * Builds changed copies of a run's progress and counts the unfinished runs. A field absent from
 * Changes keeps its old value; the run id and step limit cannot be changed this way.
 */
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
    // An empty optional means no change, so a label once given stays.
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

} // namespace kv
