#pragma once
#include "core/chat_request.h"
#include "core/model_info.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "features/chat/chat_state.h"
#include "features/chat/step_accumulator.h"
#include "features/compaction/chat_compaction.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "tools/tool_records.h"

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
struct ReplyRun;
struct SharedRun;
struct StreamRun;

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
    // The new summary row's id; none when there was nothing to compact or it failed (compactionError).
    [[nodiscard]] QCoro::Task<std::optional<QString>> compactNow(QString conversationId, bool automatic = false,
                                                                 bool midReply = false);
    // The note topics the model saved.
    [[nodiscard]] QCoro::Task<QStringList> wrapUp(QString conversationId);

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

Q_SIGNALS:
    void stateChanged();
    // One file of attachPaths or attachBytes could not be attached; emitted for each failure of a
    // batch, while attachError keeps only the latest.
    void attachFailed(const QString &conversationId, const QString &message);

protected:
    ChatState build(Ref ref) override;

private:
    friend struct ReplyRun;

    // entry points
    QCoro::Task<> sendNow(QString conversationId, QString text, CancellationTokenPtr token);
    struct BusyGuard;
    [[nodiscard]] CancellationTokenPtr beginBusy(const QString &conversationId); // null when already busy
    void endBusy(const QString &conversationId, const CancellationTokenPtr &token);
    [[nodiscard]] QCoro::Task<std::optional<QString>> projectRoot(Conversation conversation);
    void addPending(const QString &conversationId, const PendingAttachment &attachment);
    void publish(ChatStateChanges changes);
    void markStreaming(const QString &conversationId, const QString &messageId);
    void unmarkStreaming(const QString &conversationId);

    // the loop
    QCoro::Task<> generate(QString conversationId, CancellationTokenPtr stopToken);
    QCoro::Task<bool> prepare(std::shared_ptr<ReplyRun> run);
    QCoro::Task<bool> loadModel(std::shared_ptr<ReplyRun> run);
    QCoro::Task<> loop(std::shared_ptr<ReplyRun> run);
    QCoro::Task<bool> endIfStopped(std::shared_ptr<ReplyRun> run);
    QCoro::Task<> failAnyway(QString conversationId, QString messageId, QString text);
    QCoro::Task<> maybeAutoCompact(QString conversationId, bool midReply, double atLeast);
    QCoro::Task<std::vector<std::shared_ptr<Tool>>> buildTools(std::shared_ptr<ReplyRun> run);
    QCoro::Task<std::optional<QString>> systemPromptFor(std::shared_ptr<ReplyRun> run);
    // The system prompt as a request made now sends it (notes and git state read now).
    QCoro::Task<std::optional<QString>> systemPromptOf(Conversation conversation, std::optional<QString> projectRoot,
                                                       SettingsMap settings);
    [[nodiscard]] std::shared_ptr<PermissionResolver> resolverFor(std::shared_ptr<ReplyRun> run);
    QCoro::Task<ChatRequest> buildRequest(std::shared_ptr<ReplyRun> run);
    QCoro::Task<> resetRow(std::shared_ptr<ReplyRun> run);
    QCoro::Task<> markStepBudget(QString messageId);
    [[nodiscard]] bool stopRequested(const QString &conversationId) const
    {
        return m_stopRequested.contains(conversationId);
    }

    // one streamed step and the rows
    QCoro::Task<std::optional<StepOutcome>> streamStep(std::shared_ptr<ReplyRun> run, ChatRequest request);
    QCoro::Task<QString> newAssistantRow(QString conversationId, std::optional<QString> model);
    void setLive(const QString &messageId, const LiveMessage &live);
    struct Finish {
        std::optional<QString> error;
        std::optional<QString> model;
        QStringList sources;
        std::optional<StepOutcome> outcome; // usage, statistics and tool calls
        std::optional<ChatUsage> usage;
    };
    QCoro::Task<> finish(QString conversationId, QString messageId, QString status, Finish details);
    QCoro::Task<> fail(QString conversationId, QString messageId, QString text,
                       std::optional<ChatUsage> usage = std::nullopt, std::optional<QString> model = std::nullopt);

    // tools
    struct StepTools {
        QList<ToolResult> results;
        std::optional<ToolCall> stopCall;
    };
    QCoro::Task<StepTools> runToolCalls(std::shared_ptr<ReplyRun> run, QList<ToolCall> calls);
    QCoro::Task<ToolResult> runTool(std::shared_ptr<ReplyRun> run, ToolCall call);
    QCoro::Task<> runShared(std::shared_ptr<ReplyRun> run, ToolCall call, std::shared_ptr<SharedRun> shared);
    QCoro::Task<> attachToolImages(QString toolMessageId, QList<ToolImage> images);
    QCoro::Task<> attachOutputs(QString messageId, std::shared_ptr<ReplyRun> run);

    // after the answer
    QCoro::Task<> prepareNext(std::shared_ptr<ReplyRun> run, QList<ChatMessageInput> sent, QString messageId);

    [[nodiscard]] std::shared_ptr<AppDatabase> database() const;

    QHash<QString, std::shared_ptr<StreamRun>> m_runs; // assistant message id → open stream
    QHash<QString, int> m_toolDefinitionTokens;
    QHash<QString, CancellationTokenPtr> m_toolTokens;
    QHash<QString, QString> m_toolConversations;
    QSet<QString> m_stopRequested;
    QHash<QString, QString> m_preparedFor;
    QSet<QString> m_retryEffort;
    QSet<QString> m_retryImages;
    QSet<QString> m_retryConnection;
    QSet<QString> m_noEffort;
    QSet<QString> m_noImages;
    QHash<QString, CancellationTokenPtr> m_busy; // conversation id → stop token of its run
    [[nodiscard]] ChatCompaction &compaction();
    std::unique_ptr<ChatCompaction> m_compaction;
};

extern KV_APP_EXPORT const NotifierProvider<ChatController> chatControllerProvider;

} // namespace kv
