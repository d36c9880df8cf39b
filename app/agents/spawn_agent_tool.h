#pragma once
#include "agents/agent_records.h"
#include "kv_export.h"
#include "tools/tool.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>
#include <optional>

namespace kv {

// Starts an agent and completes with how it ended.
using AgentSpawn = std::function<QCoro::Task<AgentOutcome>(AgentRequest)>;

// The agent manager's spawn. Declared here, defined by the agents feature, so the chat engine
// can start agents without depending on it.
[[nodiscard]] KV_APP_EXPORT AgentSpawn agentManagerSpawn();

// "spawn_agent": a chat's model hands a research task to a sub-agent and waits for its report.
// The agent runs on whatever stops the chat: only the agents panel cancels it.
class KV_APP_EXPORT SpawnAgentTool : public Tool {
public:
    // The tools an agent may be given, in this order.
    [[nodiscard]] static QStringList agentToolNames();

    SpawnAgentTool(AgentSpawn spawn, QString profileId, std::optional<QString> projectRoot,
                   QStringList allowedTools = agentToolNames());

    [[nodiscard]] QString name() const override { return QStringLiteral("spawn_agent"); }
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
    [[nodiscard]] std::chrono::milliseconds timeout() const override { return std::chrono::seconds(1800); }
    [[nodiscard]] bool trimsOutput() const override { return false; }

    // The request a call makes; throws for a "max_steps" that is not a number. None for a blank task.
    [[nodiscard]] std::optional<AgentRequest> requestFor(const ToolArgs &arguments, const ToolContext &context) const;

private:
    AgentSpawn m_spawn;
    QString m_profileId;
    std::optional<QString> m_projectRoot;
    QStringList m_allowedTools;
};

} // namespace kv
