// The chat controller's compaction members: the loop's trigger, compact-now and wrap-up.
#include "features/chat/chat_controller.h"
#include "features/chat/reply_run.h"

#include <QPointer>

namespace kv {

namespace {

// Gives the path stored on the conversation, or nothing when it has none. It is a coroutine so
// that the projectRoot hook can return the same task type from both branches.
QCoro::Task<std::optional<QString>> storedRoot(Conversation conversation)
{
    co_return conversation.projectPath;
}

} // namespace

ChatCompaction &ChatController::compaction()
{
    // Built on first use and kept, so all calls below share one ChatCompaction.
    if (!m_compaction) {
        // The hooks test this pointer on each call: once the controller is gone they give an empty
        // state, publish nothing, count 0 tokens and fall back to the stored path.
        QPointer<ChatController> self(this);
        CompactionHooks hooks;
        hooks.state = [self] { return self ? self->state() : ChatState{}; };
        hooks.publish = [self](ChatStateChanges changes) {
            if (self)
                self->publish(std::move(changes));
        };
        hooks.toolDefinitionTokens = [self](const QString &id) -> qint64 {
            return self ? self->m_toolDefinitionTokens.value(id) : 0;
        };
        hooks.projectRoot = [self](Conversation conversation) {
            return self ? self->projectRoot(std::move(conversation)) : storedRoot(std::move(conversation));
        };
        m_compaction = std::make_unique<ChatCompaction>(std::move(hooks));
    }
    return *m_compaction;
}

QCoro::Task<> ChatController::maybeAutoCompact(RunPtr run, bool midReply, double atLeast)
{
    // The run's stop token: Stop ends a compaction under way together with the reply.
    return compaction().maybeAutoCompact(run->conversationId, atLeast, midReply, run->stop);
}

QCoro::Task<std::optional<QString>> ChatController::compactNow(QString conversationId, bool automatic, bool midReply)
{
    // Unlike maybeAutoCompact, this passes no run's stop token.
    return compaction().compactNow(std::move(conversationId), automatic, midReply);
}

QCoro::Task<QStringList> ChatController::wrapUp(QString conversationId)
{
    return compaction().wrapUp(std::move(conversationId));
}

} // namespace kv
