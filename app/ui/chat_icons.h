#pragma once
#include "kv_export.h"

#include <QColor>
#include <QRectF>

class QPainter;

namespace kv {

// Small line-art pictures of the chat screen.
enum class ChatIcon { Attachment, WebSearch, Robot, Sliders, Upload };

// Draws the icon as line art filling box (a square) in color.
KV_APP_EXPORT void paintChatIcon(QPainter &p, ChatIcon icon, const QRectF &box, const QColor &color);

} // namespace kv
