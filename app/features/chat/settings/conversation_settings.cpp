#include "features/chat/settings/conversation_settings.h"

#include "core/state/app_providers.h"
#include "core/providers/async_value.h"
#include "data/app_database.h"
#include "engine/chat_controller.h"
#include "ui/snack_bar.h"

namespace kv {

namespace {

// The writes take what they need when they start; nothing of the caller is touched afterwards.
QCoro::Task<> writeUpdate(QString conversationId, ConversationPatch change)
{
    auto db = databaseProvider.read();
    (void)co_await db->updateConversation(conversationId, change);
}

QCoro::Task<> writeSetting(QString key, QString value)
{
    auto db = databaseProvider.read();
    co_await db->setSetting(key, value);
}

QCoro::Task<> writeUndo(QString summaryId)
{
    auto db = databaseProvider.read();
    co_await db->undoCompaction(summaryId);
}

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

QCoro::Task<bool> reported(QPointer<QWidget> context, QCoro::Task<> write)
{
    QString failure;
    try {
        co_await std::move(write);
        co_return true;
    } catch (...) {
        failure = exceptionMessage(std::current_exception());
    }
    if (context)
        showSnackBar(context, failure);
    co_return false;
}

} // namespace

QCoro::Task<bool> ConversationSettings::update(QString conversationId, ConversationPatch change) const
{
    return reported(m_context, writeUpdate(std::move(conversationId), std::move(change)));
}

QCoro::Task<bool> ConversationSettings::setSetting(QString key, QString value) const
{
    return reported(m_context, writeSetting(std::move(key), std::move(value)));
}

QCoro::Task<bool> ConversationSettings::undoCompaction(QString summaryId) const
{
    return reported(m_context, writeUndo(std::move(summaryId)));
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
