#pragma once
#include "core/client/chat_request.h"
#include "core/client/model_info.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "data/settings_map.h"
#include "engine/state/chat_state.h"
#include "engine/step_accumulator.h"
#include "engine/state/reply_compaction.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "core/client/tool_records.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

class AppDatabase;
class PermissionResolver;
class Tool;
class ReplyRun;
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

// The one chat engine: turns what the user does in a conversation into stored rows and runs the
// reply loop (stream a step, run its tools, go on) until the model answers, fails or is stopped.
// Stored messages reach screens through the store's watched queries; the state holds only what
// is in flight.
class KV_APP_EXPORT ChatController : public QObject, public Notifier<ChatState> {
    Q_OBJECT
public:
    ChatController();
    ~ChatController() override;

    QCoro::Task<> send(QString conversationId, QString text);
    void stop(const QString &conversationId);
    QCoro::Task<> regenerate(QString conversationId);
    QCoro::Task<> editAndResend(QString conversationId, Message message, QString text);
    [[nodiscard]] QCoro::Task<QString> newConversation(QString profileId);
    QCoro::Task<> attachPaths(QString conversationId, QStringList paths);
    QCoro::Task<> attachBytes(QString conversationId, QByteArray bytes, QString name);
    QCoro::Task<> removePending(QString conversationId, QString attachmentId);
    ChatState clearAttachError();
    void cancelTool(const QString &toolCallId);
    // The compaction this engine runs (its trigger in the reply loop, compact-now, wrap-up).
    [[nodiscard]] std::shared_ptr<ReplyCompaction> compaction() const { return m_compaction; }

    // Busy from the first moment of send, regenerate or edit-and-resend until the reply ends, so a
    // double send starts one run.
    [[nodiscard]] bool isBusy(const QString &conversationId) const;
    [[nodiscard]] int toolDefinitionTokens(const QString &conversationId) const
    {
        return m_toolDefinitionTokens.value(conversationId);
    }

    [[nodiscard]] static QString titleFrom(const QString &text);
    // The model a reply names when neither the conversation nor its profile names one.
    [[nodiscard]] static std::optional<QString> pickServerModel(const QList<ModelInfo> &models);

    ChatLimits limits;
    // Read-aheads after an answer that have not yet ended (sent, skipped or failed).
    [[nodiscard]] int readAheadsRunning() const { return m_readAheads; }

Q_SIGNALS:
    void stateChanged();
    // One file of attachPaths or attachBytes could not be attached; emitted for each failure of a
    // batch, while attachError keeps only the latest.
    void attachFailed(const QString &conversationId, const QString &message);

protected:
    ChatState build(Ref ref) override;

private:
    using RunPtr = std::shared_ptr<ReplyRun>;

    // entry points
    QCoro::Task<> sendNow(RunPtr run, QString text);
    struct RunGuard;
    [[nodiscard]] RunPtr beginRun(const QString &conversationId); // null when already busy
    void endRun(const RunPtr &run);
    [[nodiscard]] QCoro::Task<std::optional<QString>> projectRoot(Conversation conversation);
    void addPending(const QString &conversationId, const PendingAttachment &attachment);
    void reportAttachFailure(const QString &conversationId, const QString &message);
    void publish(ChatStateChanges changes);
    void markStreaming(const QString &conversationId, const QString &messageId);
    void unmarkStreaming(const QString &conversationId);

    // the loop
    QCoro::Task<> generate(RunPtr run);
    QCoro::Task<bool> prepare(RunPtr run);
    QCoro::Task<bool> loadModel(RunPtr run, QString profileId, QString model);
    QCoro::Task<> loop(RunPtr run);
    QCoro::Task<bool> retry(RunPtr run, StepResult &result, ChatRequest &request);
    QCoro::Task<bool> endIfStopped(RunPtr run);
    QCoro::Task<> failAnyway(RunPtr run, QString text);
    QCoro::Task<> maybeAutoCompact(RunPtr run, bool midReply, double atLeast);
    QCoro::Task<std::vector<std::shared_ptr<Tool>>> buildTools(Conversation conversation,
                                                               std::optional<QString> projectRoot);
    // The system prompt as a request made now sends it (notes and git state read now).
    QCoro::Task<std::optional<QString>> systemPromptOf(Conversation conversation, std::optional<QString> projectRoot,
                                                       SettingsMap settings);
    [[nodiscard]] std::shared_ptr<PermissionResolver> resolverFor(RunPtr run);
    QCoro::Task<ChatRequest> buildRequest(RunPtr run);
    QCoro::Task<> resetRow(RunPtr run);
    QCoro::Task<> markStepBudget(QString messageId);

    // one streamed step and the rows
    QCoro::Task<StepResult> streamStep(RunPtr run, ChatRequest request);
    // A new assistant row becomes the run's current row.
    QCoro::Task<> newAssistantRow(RunPtr run, std::optional<QString> model);
    void setLive(ReplyRun &run, LiveMessage live);
    struct Finish {
        std::optional<QString> error;
        std::optional<QString> model;
        QStringList sources;
        std::optional<StepOutcome> outcome; // usage, statistics, tool calls and the step's text
        std::optional<ChatUsage> usage;
    };
    // Ends the run's current row with the step's own text: the outcome's, else the run's live text.
    QCoro::Task<> finish(RunPtr run, MessageStatus status, Finish details = {});
    QCoro::Task<> fail(RunPtr run, QString text, std::optional<ChatUsage> usage = std::nullopt,
                       std::optional<QString> model = std::nullopt);
    QCoro::Task<> writeEnd(QString conversationId, QString messageId, MessagePatch row, MessageStatus status,
                           Finish details);

    // tools
    struct StepTools {
        QList<ToolResult> results;
        std::optional<ToolCall> stopCall;
    };
    QCoro::Task<StepTools> runToolCalls(RunPtr run, QList<ToolCall> calls);
    QCoro::Task<ToolResult> runTool(RunPtr run, ToolCall call);
    QCoro::Task<> runShared(RunPtr run, ToolCall call, std::shared_ptr<SharedRun> shared);
    QCoro::Task<> attachToolImages(QString toolMessageId, QList<ToolImage> images);
    QCoro::Task<> attachOutputs(QString messageId, RunPtr run);

    // after the answer
    QCoro::Task<> prepareNext(RunPtr run, QList<ChatMessageInput> sent, QString messageId);

    [[nodiscard]] std::shared_ptr<AppDatabase> database() const;

    // Conversation id → its running reply; a conversation is busy while it has one.
    QHash<QString, RunPtr> m_runs;
    int m_readAheads = 0;
    // Outlive a run: the context meter shows the latest reply's estimate after it ended, and a
    // server's refusal holds for the replies after the one that met it.
    QHash<QString, int> m_toolDefinitionTokens;
    struct ServerFallbacks {
        QSet<QString> noEffort; // model keys
        QSet<QString> noImages; // profile ids
    } m_fallbacks;
    std::shared_ptr<ReplyCompaction> m_compaction;
};

extern KV_APP_EXPORT const NotifierProvider<ChatController> chatControllerProvider;

} // namespace kv
