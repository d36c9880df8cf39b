#include "features/chat/header/wrap_up.h"

#include "core/providers/async_value.h"
#include "engine/chat_controller.h"
#include "ui/toast.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace kv {

namespace {

// The menu and the chat may both be gone when the model is done.
QCoro::Task<QStringList> wrapUpWithToasts(QPointer<QWidget> anchor, QPointer<ChatController> controller,
                                          QString conversationId)
{
    if (anchor)
        showToast(anchor, QStringLiteral("Saving notes…"));
    if (!controller)
        co_return QStringList();
    QStringList saved;
    std::optional<QString> failure;
    try {
        saved = co_await controller->compaction()->wrapUp(conversationId);
    } catch (...) {
        failure = exceptionMessage(std::current_exception());
    }
    if (!anchor || !anchor->isVisible())
        co_return saved;
    if (failure)
        showToast(anchor, QStringLiteral("Could not save notes: ") + *failure);
    else if (saved.isEmpty())
        showToast(anchor, QStringLiteral("Nothing new to save"));
    else
        showToast(anchor, QStringLiteral("Saved ") + saved.join(QStringLiteral(", ")));
    co_return saved;
}

} // namespace

QCoro::Task<QStringList> runWrapUp(QWidget *anchor, ChatController &controller, QString conversationId)
{
    return wrapUpWithToasts(QPointer<QWidget>(anchor), QPointer<ChatController>(&controller),
                            std::move(conversationId));
}

} // namespace kv
