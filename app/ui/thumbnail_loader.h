#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>

namespace kv {

// The picture scaled to cover box and cropped to it at the centre, turned upright by its
// orientation tag; decoded at no more than the size needed. Null when unreadable. Any thread.
[[nodiscard]] KV_APP_EXPORT QImage decodeCover(const QString &path, QSize box);
// The whole picture, upright, its longer side at most maxSide. Null when unreadable. Any thread.
[[nodiscard]] KV_APP_EXPORT QImage decodeWhole(const QString &path, int maxSide);

// A thumbnail made now if the process cache holds it (same file, time and box).
[[nodiscard]] KV_APP_EXPORT std::optional<QPixmap> cachedThumbnail(const QString &path, QSize box);
// decodeCover on a worker, then cached. A null pixmap when unreadable.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QPixmap> loadThumbnail(QString path, QSize box);

} // namespace kv
