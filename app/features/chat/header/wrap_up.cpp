/*
 * Runs a conversation's wrap-up and tells its progress and outcome in toasts. runWrapUp() shows
 * the first toast, connects a notice to the anchor and hands it to wrapUpAndTell(), which awaits
 * the work and emits one closing message.
 */
#include "features/chat/header/wrap_up.h"

#include "core/providers/async_value.h"
#include "engine/chat_controller.h"
#include "ui/toast.h"

#include <QWidget>

#include <memory>
#include <optional>

namespace kv {

namespace {

// Takes nothing of the chat along: the menu and the chat may both be gone when the model is done.
QCoro::Task<QStringList> wrapUpAndTell(QCoro::Task<QStringList> work, std::unique_ptr<WrapUpNotice> notice)
{
    QStringList saved;
    std::optional<QString> failure;
    try {
        saved = co_await std::move(work);
    } catch (...) {
        failure = exceptionMessage(std::current_exception());
    }
    if (failure)
        Q_EMIT notice->finished(QStringLiteral("Could not save notes: ") + *failure);
    else if (saved.isEmpty())
        Q_EMIT notice->finished(QStringLiteral("Nothing new to save"));
    else
        Q_EMIT notice->finished(QStringLiteral("Saved ") + saved.join(QStringLiteral(", ")));
    co_return saved;
}

} // namespace

QCoro::Task<QStringList> runWrapUp(QWidget *anchor, ChatController &controller, QString conversationId)
{
    showToast(anchor, QStringLiteral("Saving notes…"));
    auto notice = std::make_unique<WrapUpNotice>();
    // With anchor as the context, Qt drops the connection when the widget is destroyed, so the
    // lambda's raw pointer is not used after that.
    QObject::connect(notice.get(), &WrapUpNotice::finished, anchor, [anchor](const QString &message) {
        if (anchor->isVisible())
            showToast(anchor, message);
    });
    // The notice moves into the coroutine, which keeps it alive until the message is emitted.
    return wrapUpAndTell(controller.compaction()->wrapUp(std::move(conversationId)), std::move(notice));
}

} // namespace kv
