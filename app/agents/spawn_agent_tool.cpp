/*
 * Lets a chat's model start a sub-agent and get its report back as a tool result. parameters
 * describes the arguments to the model, requestFor turns the ones it sends into an AgentRequest,
 * and execute hands that request to the spawn function and waits for the outcome. The profile,
 * project root and allowed tools are fixed when the tool is made, so the model's arguments choose
 * only the task, a subset of the tools and the step limit.
 */
#include "agents/spawn_agent_tool.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kv {

QStringList SpawnAgentTool::agentToolNames()
{
    return {QStringLiteral("web_search"), QStringLiteral("fetch_url"),     QStringLiteral("list_files"),
            QStringLiteral("read_file"),  QStringLiteral("search_files"),  QStringLiteral("notes_read"),
            QStringLiteral("notes_search"), QStringLiteral("git"),         QStringLiteral("db_query"),
            QStringLiteral("db_schema"),  QStringLiteral("docker"),        QStringLiteral("browser_snapshot")};
}

SpawnAgentTool::SpawnAgentTool(AgentSpawn spawn, QString profileId, std::optional<QString> projectRoot,
                               QStringList allowedTools)
    : m_spawn(std::move(spawn))
    , m_profileId(std::move(profileId))
    , m_projectRoot(std::move(projectRoot))
    , m_allowedTools(std::move(allowedTools))
{
}

QString SpawnAgentTool::description() const
{
    return QStringLiteral(
        "Delegate a self-contained research task to a sub-agent that works independently with its own tools and "
        "returns a short report with sources. Call it several times in one turn to research things in parallel "
        "(e.g. one agent per topic to compare). Give each agent a complete, specific task.");
}

ToolArgs SpawnAgentTool::parameters() const
{
    // The enum comes from the same list that requestFor filters by, so the names offered to the
    // model are the ones accepted from it.
    ToolArgs names = ToolArgs::array();
    for (const QString &n : m_allowedTools)
        names.push_back(n.toStdString());
    ToolArgs properties = ToolArgs::object();
    properties["task"] = {{"type", "string"},
                          {"description", "Complete description of what to research and what to report back"}};
    properties["tools"] = {{"type", "array"},
                           {"items", {{"type", "string"}, {"enum", names}}},
                           {"description", "Tools the agent may use (default: all)"}};
    properties["max_steps"] = {{"type", "integer"},
                               {"minimum", 1},
                               {"maximum", 100},
                               {"description", "Step limit for the agent (default from settings)"}};
    return {{"type", "object"}, {"properties", properties}, {"required", {"task"}}};
}

std::optional<AgentRequest> SpawnAgentTool::requestFor(const ToolArgs &arguments, const ToolContext &context) const
{
    // A value that is not a string becomes its JSON text instead of throwing: a task of 42 is
    // taken as "42".
    const auto text = [](const ToolArgs &v) {
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    };
    QString task;
    if (arguments.contains("task") && !arguments["task"].is_null())
        task = text(arguments["task"]).trimmed();
    // Tested after trimming, so a missing, null or all-blank task ends here, before the other
    // arguments are looked at.
    if (task.isEmpty())
        return std::nullopt;

    AgentRequest request;
    request.profileId = m_profileId;
    request.projectRoot = m_projectRoot;
    request.task = task;
    // A list keeps its allowed names; one left with none gives the allowed agent tools, never the
    // whole set, which also holds the writing ones. A value that is not a list names no tools.
    if (arguments.contains("tools") && arguments["tools"].is_array()) {
        // With web_search allowed and an unknown name beside it, only web_search is kept. An empty
        // list, or one with unknown names alone, ends up with all of m_allowedTools.
        QStringList kept;
        for (const ToolArgs &item : arguments["tools"]) {
            const QString name = text(item);
            if (m_allowedTools.contains(name))
                kept << name;
        }
        request.tools = kept.isEmpty() ? m_allowedTools : kept;
    }
    if (arguments.contains("max_steps") && !arguments["max_steps"].is_null()) {
        const ToolArgs &steps = arguments["max_steps"];
        if (!steps.is_number())
            throw std::runtime_error("max_steps must be a number");
        const double n = std::trunc(steps.get<double>());
        // The wide bounds only keep the cast to int defined; they are not the 1 to 100 of the
        // schema. 12.9 becomes 12, and 0 stays 0.
        request.maxSteps = static_cast<int>(std::clamp(n, -1e9, 1e9));
    }
    // These ids tie the run to the conversation, message and tool call that asked for it.
    request.parentConversationId = context.conversationId;
    request.parentMessageId = context.messageId;
    request.toolCallId = context.callId;
    return request;
}

// Both parameters are taken by value, so the coroutine holds its own copies while it is suspended.
// A throw from requestFor reaches whoever awaits the task.
QCoro::Task<ToolResult> SpawnAgentTool::execute(ToolArgs arguments, ToolContext context)
{
    const std::optional<AgentRequest> request = requestFor(arguments, context);
    if (!request)
        co_return ToolResult::error(QStringLiteral("task is required"));
    const AgentOutcome outcome = co_await m_spawn(*request);
    // Failure is the default heading, replaced only for the two other ways a run ends.
    QString head = QStringLiteral("Agent failed.");
    if (outcome.status == AgentStatus::Done)
        head = QStringLiteral("Agent report:");
    else if (outcome.status == AgentStatus::Cancelled)
        head = QStringLiteral("Agent was cancelled.");
    ToolResult result;
    result.content = head + QLatin1Char('\n') + outcome.result;
    result.sources = outcome.sources;
    // A cancelled run is not reported as an error; the heading alone tells the model about it.
    result.isError = outcome.status == AgentStatus::Failed;
    co_return result;
}

} // namespace kv
