#pragma once
#include "kv_export.h"

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace kv {

// Which picture stands for a file.
enum class FileIcon { Pdf, Image, Table, Document, Slides, Code, Generic };

// The icon of a file by its MIME type, else by its extension.
[[nodiscard]] KV_APP_EXPORT FileIcon fileIcon(const QString &mime, const QString &name);

// Draws the icon as line art filling box (a square) in color.
KV_APP_EXPORT void paintFileIcon(QPainter &p, FileIcon icon, const QRectF &box, const QColor &color);

} // namespace kv
