#pragma once
#include "core/client/chat_request.h"
#include "core/client/tool_records.h"
#include "data/records.h"
#include "data/settings_map.h"
#include "engine/state/chat_state.h"
#include "engine/step_accumulator.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

class PermissionResolver;
class ReplyCompaction;
class ReplyRun;
class Tool;
struct SharedRun;
struct StepResult;

// The estimated tokens of the tools' definitions (each JSON text's length over 4, rounded up).
[[nodiscard]] KV_APP_EXPORT int toolDefinitionEstimate(const std::vector<std::shared_ptr<Tool>> &tools);

// The time limits of the reply loop; tests shorten them.
struct KV_APP_EXPORT ChatLimits {
    std::chrono::milliseconds flushInterval{250};
    std::chrono::milliseconds modelListLimit{8000};
    std::chrono::milliseconds loadPollInterval{2000};
    std::chrono::milliseconds loadLimit{300000};
    std::chrono::milliseconds retryWait{4000};
    std::chrono::milliseconds prepareDelay{2000};
    std::chrono::milliseconds prepareLimit{600000};
};

// A server's refusal holds for the replies after the one that met it.
struct ServerFallbacks {
    QSet<QString> noEffort; // model keys
    QSet<QString> noImages; // profile ids
};

// What a running reply may reach of the engine that started it: the in-flight state it publishes
// and what outlives a single reply.
class ReplyHost {
public:
    virtual ~ReplyHost() = default;
    [[nodiscard]] virtual const ChatState &replyState() const = 0;
    virtual void publishReply(ChatStateChanges changes) = 0;
    [[nodiscard]] virtual const ChatLimits &replyLimits() const = 0;
    [[nodiscard]] virtual ServerFallbacks &serverFallbacks() = 0;
    virtual void setToolDefinitionTokens(const QString &conversationId, int tokens) = 0;
    // Any reply running in any conversation: a read-ahead waits for a quiet engine.
    [[nodiscard]] virtual bool anyReplyRunning() const = 0;
    virtual void readAheadStarted() = 0;
    virtual void readAheadEnded() = 0;
};

// The conversation's project root: its bookmark when that still resolves, else its stored path.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> resolveProjectRoot(Conversation conversation);

// The stages of one reply: prepare, model load, each streamed step with its retries and tools, the
// end of the rows, and the read-ahead after an answer. Made per run; the host may be gone at any
// wait, which ends the reply without touching it.
class ReplyLoop : public std::enable_shared_from_this<ReplyLoop> {
public:
    using RunPtr = std::shared_ptr<ReplyRun>;

    ReplyLoop(RunPtr run, ReplyHost &host, QObject *hostObject, std::shared_ptr<ReplyCompaction> compaction);

    // Runs the reply to its end, whatever happens; the conversation is free again after.
    QCoro::Task<> generate();

private:
    [[nodiscard]] bool alive() const { return !m_hostObject.isNull(); }
    [[nodiscard]] const ChatState &state() const { return m_host->replyState(); }
    void publish(ChatStateChanges changes) { m_host->publishReply(std::move(changes)); }
    [[nodiscard]] const ChatLimits &limits() const { return m_host->replyLimits(); }
    void markStreaming();
    void unmarkStreaming();

    // the loop
    QCoro::Task<bool> prepare();
    QCoro::Task<bool> loadModel(QString profileId, QString model);
    QCoro::Task<> loop();
    QCoro::Task<bool> retry(StepResult &result, ChatRequest &request);
    QCoro::Task<bool> endIfStopped();
    QCoro::Task<> failAnyway(QString text);
    QCoro::Task<> maybeAutoCompact(bool midReply, double atLeast);
    [[nodiscard]] static QCoro::Task<std::vector<std::shared_ptr<Tool>>> buildTools(Conversation conversation,
                                                                                  std::optional<QString> projectRoot);
    // The system prompt as a request made now sends it (notes and git state read now).
    [[nodiscard]] static QCoro::Task<std::optional<QString>>
    systemPromptOf(Conversation conversation, std::optional<QString> projectRoot, SettingsMap settings);
    [[nodiscard]] std::shared_ptr<PermissionResolver> resolver() const;
    QCoro::Task<ChatRequest> buildRequest();
    QCoro::Task<> resetRow();
    static QCoro::Task<> markStepBudget(QString messageId);

    // one streamed step and the rows
    QCoro::Task<StepResult> streamStep(ChatRequest request);
    // A new assistant row becomes the run's current row.
    QCoro::Task<> newAssistantRow(std::optional<QString> model);
    void setLive(LiveMessage live);
    struct Finish {
        std::optional<QString> error;
        std::optional<QString> model;
        QStringList sources;
        std::optional<StepOutcome> outcome; // usage, statistics, tool calls and the step's text
        std::optional<ChatUsage> usage;
    };
    // Ends the run's current row with the step's own text: the outcome's, else the run's live text.
    QCoro::Task<> finish(MessageStatus status, Finish details = {});
    QCoro::Task<> fail(QString text, std::optional<ChatUsage> usage = std::nullopt,
                       std::optional<QString> model = std::nullopt);
    QCoro::Task<> writeEnd(QString conversationId, QString messageId, MessagePatch row, MessageStatus status,
                           Finish details);

    // tools
    struct StepTools {
        QList<ToolResult> results;
        std::optional<ToolCall> stopCall;
    };
    QCoro::Task<StepTools> runToolCalls(QList<ToolCall> calls);
    QCoro::Task<ToolResult> runTool(ToolCall call);
    QCoro::Task<> runShared(ToolCall call, std::shared_ptr<SharedRun> shared);
    static QCoro::Task<> attachToolImages(QString toolMessageId, QList<ToolImage> images);
    QCoro::Task<> attachOutputs(QString messageId);

    // after the answer; holds the loop itself, as nobody waits for it
    QCoro::Task<> prepareNext(std::shared_ptr<ReplyLoop> self, QList<ChatMessageInput> sent, QString messageId);

    RunPtr m_run;
    ReplyHost *m_host;
    QPointer<QObject> m_hostObject; // m_host is valid while this is set
    std::shared_ptr<ReplyCompaction> m_compaction;
};

} // namespace kv
