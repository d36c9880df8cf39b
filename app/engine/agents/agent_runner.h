#pragma once
#include "agents/agent_records.h"
#include "core/async/cancellation_token.h"
#include "core/client/openai_client.h"
#include "kv_export.h"
#include "tools/tool.h"
#include "tools/tool_log_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

class AppDatabase;
class PermissionResolver;

// Carries out one agent run on the profile it was placed on: the task as the first message, one
// reply per step, the asked-for tools one at a time, until the model answers without tools, the
// step limit or the loop guard forces a last reply, the run is cancelled or something fails. The
// store is the run's only memory; each reply is written once, after it has ended.
class KV_APP_EXPORT AgentRunner {
public:
    using LiveCallback = std::function<void(const AgentLiveState &)>;

    AgentRunner(std::shared_ptr<AppDatabase> db, OpenAiClient client, std::vector<std::shared_ptr<Tool>> tools,
                std::shared_ptr<PermissionResolver> resolver, std::optional<QString> projectRoot, ToolLogStore logs,
                std::optional<QString> projectContext, LiveCallback onLive);

    // Completes normally however the run ends; only a failure of the first writes (the run row,
    // the task message) reaches the caller.
    [[nodiscard]] QCoro::Task<AgentOutcome> run(CancellationTokenPtr cancel, QString conversationId,
                                                QString effort, std::optional<QString> model, QString runId,
                                                std::optional<QString> server, int stepLimit, QString task) const;

    [[nodiscard]] static QString systemPrompt(const std::optional<QString> &projectContext);

    // The user message of a last step.
    static inline const QString finalReportNudge = QStringLiteral(
        "Step limit reached. Stop using tools and write your FINAL REPORT now from what you have.");
    static inline const QString noReport = QStringLiteral("(The agent produced no report.)");

    struct Setup {
        std::shared_ptr<AppDatabase> db;
        OpenAiClient client;
        std::vector<std::shared_ptr<Tool>> tools;
        std::shared_ptr<PermissionResolver> resolver;
        std::optional<QString> projectRoot;
        ToolLogStore logs;
        std::optional<QString> projectContext;
        LiveCallback onLive;
    };

private:
    std::shared_ptr<const Setup> m_setup;
};

} // namespace kv
