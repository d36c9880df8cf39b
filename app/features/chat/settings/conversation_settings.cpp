/*
 * Turns a failed conversation write into a snack bar and a false result instead of an exception.
 * Each method starts its write, through ConversationWrites or a helper that calls the chat
 * controller, and passes the task to reported(), which awaits it and gives true on success.
 */
#include "features/chat/settings/conversation_settings.h"

#include "core/providers/async_value.h"
#include "engine/chat_controller.h"
#include "features/chat/settings/conversation_writes.h"
#include "ui/snack_bar.h"

namespace kv {

namespace {

// Arguments are taken by value so that they live in the coroutine while the controller works;
// references could dangle after the caller returns.
QCoro::Task<> addPaths(QString conversationId, QStringList paths)
{
    co_await chatControllerProvider.notifier().attachPaths(conversationId, paths);
}

QCoro::Task<> addBytes(QString conversationId, QByteArray bytes, QString name)
{
    co_await chatControllerProvider.notifier().attachBytes(conversationId, bytes, name);
}

QCoro::Task<> dropPending(QString conversationId, QString attachmentId)
{
    co_await chatControllerProvider.notifier().removePending(conversationId, attachmentId);
}

// Awaiting inside the try block catches what the write throws at any point of its run, not only at
// its start.
QCoro::Task<bool> reported(QPointer<QWidget> context, QCoro::Task<> write)
{
    QString failure;
    try {
        co_await std::move(write);
        co_return true;
    } catch (...) {
        failure = exceptionMessage(std::current_exception());
    }
    // The widget may be destroyed during the write; the QPointer is then null and the false result
    // is the only sign of the failure.
    if (context)
        showSnackBar(context, failure);
    co_return false;
}

} // namespace

QCoro::Task<bool> ConversationSettings::update(QString conversationId, ConversationPatch change) const
{
    return reported(m_context, ConversationWrites::update(std::move(conversationId), std::move(change)));
}

QCoro::Task<bool> ConversationSettings::setSetting(QString key, QString value) const
{
    return reported(m_context, ConversationWrites::setSetting(std::move(key), std::move(value)));
}

QCoro::Task<bool> ConversationSettings::undoCompaction(QString summaryId) const
{
    return reported(m_context, ConversationWrites::undoCompaction(std::move(summaryId)));
}

QCoro::Task<bool> ConversationSettings::attachPaths(QString conversationId, QStringList paths) const
{
    return reported(m_context, addPaths(std::move(conversationId), std::move(paths)));
}

QCoro::Task<bool> ConversationSettings::attachBytes(QString conversationId, QByteArray bytes, QString name) const
{
    return reported(m_context, addBytes(std::move(conversationId), std::move(bytes), std::move(name)));
}

QCoro::Task<bool> ConversationSettings::removePending(QString conversationId, QString attachmentId) const
{
    return reported(m_context, dropPending(std::move(conversationId), std::move(attachmentId)));
}

} // namespace kv
