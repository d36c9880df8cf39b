#pragma once
#include "core/client/chat_request.h"
#include "core/client/openai_client.h"
#include "data/records.h"
#include "engine/state/chat_state.h"
#include "engine/request/request_builder.h"
#include "engine/run_step.h"
#include "engine/step_accumulator.h"
#include "data/app_settings.h"
#include "core/async/cancellation_token.h"
#include "core/async/completion_latch.h"

#include <QCoro/QCoroTask>
#include <QFlags>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace kv {

class AppDatabase;
class PermissionResolver;

// What a failed step may be tried again without.
enum class RetryKind {
    effort = 0x1,     // the server refused the reasoning effort
    images = 0x2,     // the server refused image input
    connection = 0x4, // a passing connection failure
};
Q_DECLARE_FLAGS(RetryKinds, RetryKind)
Q_DECLARE_OPERATORS_FOR_FLAGS(RetryKinds)

// A step that ended without an outcome; its row is already ended (as an error, or as stopped).
struct StepFailure {
    RetryKinds retry;  // empty unless the step wrote no answer
    QString message;   // the row's error; empty when stopped
    bool stopped = false;
};

// What one step gives the loop: its outcome, or how it failed.
struct StepResult {
    std::variant<StepOutcome, StepFailure> value;

    [[nodiscard]] StepOutcome *outcome() { return std::get_if<StepOutcome>(&value); }
    [[nodiscard]] const StepFailure *failure() const { return std::get_if<StepFailure>(&value); }
};

// What a reply was started with: set up once by prepare and read-only after. A retry without the
// reasoning effort or without images gives the run a changed copy.
struct ReplyContext {
    Conversation conversation;
    std::shared_ptr<OpenAiClient> client;
    std::optional<QString> model;
    ModelCapabilities capabilities;
    SettingsMap settings;
    std::shared_ptr<PermissionResolver> resolver;
    std::optional<QString> projectRoot;
    std::optional<QString> systemPrompt;
    std::optional<std::vector<nlohmann::ordered_json>> definitions;
    int stepBudget = 100;
    std::optional<QString> effort;
    bool trimStale = true;
    int verbatimTurns = 0;

    [[nodiscard]] QString modelKey() const
    {
        return conversation.profileId + QLatin1Char('|') + model.value_or(QStringLiteral("null"));
    }
};

// The step in progress: its assistant row, the row's live text, its open stream, its running
// tools and the messages it sent.
struct ReplyStep {
    QString messageId;
    // The row's text while it is not ended yet, as the screen shows it; none once ended.
    std::optional<LiveMessage> live;
    CancellationTokenPtr stream;                     // Stop drops it at once
    QHash<QString, CancellationTokenPtr> toolTokens; // running tool calls by call id
    QList<ChatMessageInput> lastSent;
};

// One running reply of a conversation, from the entry point's first moment (storing the user's
// turn) to its end: its stop token, its context, the step in progress, and what carries over from
// step to step (the tool budget, the loop guard, sources and files, the call ids in use). The
// controller keeps one per busy conversation; nothing here is stored.
class ReplyRun {
public:
    explicit ReplyRun(QString conversationId) : m_conversationId(std::move(conversationId)) {}

    [[nodiscard]] const QString &conversationId() const { return m_conversationId; }
    [[nodiscard]] const CancellationTokenPtr &stopToken() const { return m_stop; }

    // Empty until prepare has set it.
    [[nodiscard]] const ReplyContext &context() const { return *m_context; }
    [[nodiscard]] bool prepared() const { return m_context != nullptr; }
    void setContext(ReplyContext context) { m_context = std::make_shared<const ReplyContext>(std::move(context)); }
    // The server refused the reasoning effort or image input: the next requests go without.
    void dropEffort()
    {
        ReplyContext next = *m_context;
        next.effort.reset();
        setContext(std::move(next));
    }
    void dropImages()
    {
        ReplyContext next = *m_context;
        next.capabilities.acceptsImages = false;
        setContext(std::move(next));
    }

    [[nodiscard]] ReplyStep &step() { return m_step; }
    [[nodiscard]] const ReplyStep &step() const { return m_step; }
    [[nodiscard]] const QString &messageId() const { return m_step.messageId; }

    // The registry and loop guard of the run's tool calls; set by prepare.
    [[nodiscard]] ToolStep &tools() const { return *m_tools; }
    void setTools(std::shared_ptr<ToolStep> tools) { m_tools = std::move(tools); }

    // The tool step budget: once used, the next request asks for a closing reply without tools.
    [[nodiscard]] bool budgetUsed() const { return m_budgetUsed; }
    void countToolStep()
    {
        if (++m_stepCount >= m_context->stepBudget)
            m_budgetUsed = true;
    }

    // Sources and produced files of the run's tool results, in order.
    void addToolResult(const ToolResult &result)
    {
        ToolStep::addSources(m_sources, result);
        m_producedFiles << result.files;
    }
    [[nodiscard]] const QStringList &sources() const { return m_sources; }
    [[nodiscard]] QList<ProducedFile> takeProducedFiles() { return std::exchange(m_producedFiles, {}); }

    // The request of the next step from the stored rows and the context; the closing request
    // without tools once the budget is used.
    [[nodiscard]] QCoro::Task<ChatRequest> buildRequest(std::shared_ptr<AppDatabase> db, AttachmentLoader loader);

    // Some servers number calls afresh in every step, or give several calls one id. Rows, tiles
    // and log files are found by id, so a repeated id gets a suffix: "<id>-2", "<id>-3"…
    void makeCallIdsUnique(QList<ToolCall> &calls)
    {
        for (ToolCall &call : calls) {
            QString id = call.id;
            for (int n = 2; m_callIds.contains(id); ++n)
                id = call.id + QLatin1Char('-') + QString::number(n);
            call.id = id;
            m_callIds.insert(id);
        }
    }

    // True the first time for an answer: the server is asked to read ahead once per answer.
    bool readAheadOnce(const QString &messageId)
    {
        if (m_preparedFor == messageId)
            return false;
        m_preparedFor = messageId;
        return true;
    }

    // Stop: running tools, the open stream, and whatever the run waits for (a model load, a retry
    // wait, a permission question) end at once.
    void cancel()
    {
        for (const CancellationTokenPtr &tool : std::as_const(m_step.toolTokens)) {
            if (tool && !tool->cancelled())
                tool->cancel();
        }
        if (m_step.stream)
            m_step.stream->cancel();
        if (!m_stop->cancelled())
            m_stop->cancel();
    }
    [[nodiscard]] bool stopped() const { return m_stop->cancelled(); }

private:
    QString m_conversationId;
    CancellationTokenPtr m_stop = CancellationToken::create(); // cancelled by Stop
    std::shared_ptr<const ReplyContext> m_context;
    std::shared_ptr<ToolStep> m_tools;
    ReplyStep m_step;
    bool m_budgetUsed = false;
    int m_stepCount = 0;
    QStringList m_sources;
    QList<ProducedFile> m_producedFiles;
    QSet<QString> m_callIds;
    bool m_callIdsRead = false;
    QString m_preparedFor; // the answer the server was last asked to read ahead after
};

// The result of one signature's run, shared by every identical call of a step.
struct SharedRun {
    std::shared_ptr<CompletionLatch> done = CompletionLatch::create();
    ToolResult result;
};

} // namespace kv
