#pragma once
#include "core/client/chat_request.h"
#include "core/client/openai_client.h"
#include "data/records.h"
#include "engine/state/chat_state.h"
#include "engine/request/request_builder.h"
#include "engine/step_accumulator.h"
#include "data/app_settings.h"
#include "core/async/cancellation_token.h"
#include "core/async/completion_latch.h"
#include "tools/loop_guard.h"
#include "tools/tool_registry.h"

#include <QFlags>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace kv {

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

// The open stream of one step; Stop cancels its token, which drops the stream at once.
struct StreamRun {
    bool stopped = false;
    CancellationTokenPtr token = CancellationToken::create();
    void cancel()
    {
        stopped = true;
        token->cancel();
    }
};

// One running reply of a conversation, from the entry point's first moment (storing the user's
// turn) to its end: the stop token, the open stream, the row's live text, the step budget and the
// running tools. The controller keeps one per busy conversation; nothing here is stored.
struct ReplyRun {
    explicit ReplyRun(QString conversation) : conversationId(std::move(conversation)) {}

    QString conversationId;
    CancellationTokenPtr stop = CancellationToken::create(); // cancelled by Stop
    Conversation conversation;
    QString messageId;                       // the assistant row of the current step
    // The row's text while it is not ended yet, as the screen shows it; none once ended.
    std::optional<LiveMessage> live;
    std::shared_ptr<StreamRun> stream;       // the current step's open stream
    QHash<QString, CancellationTokenPtr> toolTokens; // running tool calls by call id
    std::shared_ptr<OpenAiClient> client;
    std::optional<QString> model;
    ModelCapabilities capabilities;
    SettingsMap settings;
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<PermissionResolver> resolver;
    std::optional<QString> projectRoot;
    std::optional<QString> systemPrompt;
    std::optional<std::vector<nlohmann::ordered_json>> definitions;
    int stepBudget = 100;
    std::optional<QString> effort;
    bool trimStale = true;
    int verbatimTurns = 0;
    QStringList sources;
    QList<ProducedFile> producedFiles;
    LoopGuard loopGuard;
    bool budgetUsed = false;
    int stepCount = 0;
    QList<ChatMessageInput> lastSent;        // the messages of the last request
    QSet<QString> callIds;                   // tool-call ids the conversation's rows already use
    bool callIdsRead = false;
    QString preparedFor;                     // the answer the server was last asked to read ahead after

    [[nodiscard]] QString modelKey() const
    {
        return conversation.profileId + QLatin1Char('|') + model.value_or(QStringLiteral("null"));
    }

    // Stop: running tools, the open stream, and whatever the run waits for (a model load, a retry
    // wait, a permission question) end at once.
    void cancel()
    {
        for (const CancellationTokenPtr &tool : std::as_const(toolTokens)) {
            if (tool && !tool->cancelled())
                tool->cancel();
        }
        if (stream)
            stream->cancel();
        if (!stop->cancelled())
            stop->cancel();
    }
    [[nodiscard]] bool stopped() const { return stop->cancelled(); }
};

// The result of one signature's run, shared by every identical call of a step.
struct SharedRun {
    std::shared_ptr<CompletionLatch> done = CompletionLatch::create();
    ToolResult result;
};

} // namespace kv
