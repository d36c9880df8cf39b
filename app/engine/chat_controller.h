#pragma once
#include "core/client/model_info.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "engine/reply_loop.h"
#include "engine/state/chat_state.h"
#include "engine/state/reply_compaction.h"
#include "kv_export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace kv {

class AppDatabase;
class ReplyRun;

// The chat engine's entry points: turns what the user does in a conversation into stored rows and
// starts one ReplyRun per conversation, which ReplyLoop carries (stream a step, run its tools, go
// on) until the model answers, fails or is stopped. Stored messages reach screens through the
// store's watched queries; the state holds only what is in flight.
class KV_APP_EXPORT ChatController : public QObject, public Notifier<ChatState>, private ReplyHost {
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
    void addPending(const QString &conversationId, const PendingAttachment &attachment);
    void reportAttachFailure(const QString &conversationId, const QString &message);
    void publish(ChatStateChanges changes);

    QCoro::Task<> generate(RunPtr run);

    // what a running reply reaches of the controller
    [[nodiscard]] const ChatState &replyState() const override { return state(); }
    void publishReply(ChatStateChanges changes) override { publish(std::move(changes)); }
    [[nodiscard]] const ChatLimits &replyLimits() const override { return limits; }
    [[nodiscard]] ServerFallbacks &serverFallbacks() override { return m_fallbacks; }
    void setToolDefinitionTokens(const QString &conversationId, int tokens) override
    {
        m_toolDefinitionTokens.insert(conversationId, tokens);
    }
    [[nodiscard]] bool anyReplyRunning() const override { return !m_runs.isEmpty(); }
    void readAheadStarted() override { ++m_readAheads; }
    void readAheadEnded() override { --m_readAheads; }

    [[nodiscard]] std::shared_ptr<AppDatabase> database() const;

    // Conversation id → its running reply; a conversation is busy while it has one.
    QHash<QString, RunPtr> m_runs;
    int m_readAheads = 0;
    // Outlive a run: the context meter shows the latest reply's estimate after it ended, and a
    // server's refusal holds for the replies after the one that met it.
    QHash<QString, int> m_toolDefinitionTokens;
    ServerFallbacks m_fallbacks;
    std::shared_ptr<ReplyCompaction> m_compaction;
};

extern KV_APP_EXPORT const NotifierProvider<ChatController> chatControllerProvider;

} // namespace kv
