/*
 * Watches one window's drag and drop events through an event filter and turns those that carry
 * local files into signals. Each drag event is checked afresh for files, so no state is kept
 * between enter, move and drop. Events without local files pass through to the window unhandled.
 */
#include "drop_service.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace kv::host {
namespace {

// Keeps local files only: a drag with one file and one web link yields one path.
QStringList localFiles(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

} // namespace

DropService::DropService(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    setObjectName(QStringLiteral("kvDropService"));
    // Without this Qt sends the window no drag events for the filter to see.
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

bool DropService::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *drag = static_cast<QDragEnterEvent *>(event);
        const QStringList paths = localFiles(drag->mimeData());
        if (paths.isEmpty())
            return false;
        drag->acceptProposedAction();
        Q_EMIT entered(paths, drag->position().toPoint());
        return true;
    }
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (localFiles(drag->mimeData()).isEmpty())
            return false;
        drag->acceptProposedAction();
        Q_EMIT moved(drag->position().toPoint());
        return true;
    }
    case QEvent::DragLeave:
        Q_EMIT left();
        // Not consumed, so the window sees the leave as well.
        return false;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QStringList paths = localFiles(drop->mimeData());
        if (paths.isEmpty())
            return false;
        drop->acceptProposedAction();
        // A drop emits dropped without left, so a listener showing a hover state has to clear it
        // on both.
        Q_EMIT dropped(paths, drop->position().toPoint());
        return true;
    }
    default:
        return false;
    }
}

} // namespace kv::host
