/*
 * Names the glyphs of the server screens and offers each as direct painting on a QPainter or as a
 * ready QIcon in the given colour.
 */
#pragma once
#include "kv_export.h"

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace kv {

// Line drawings of the server screens.
enum class ServerGlyph { none, refresh, more, close, copy, play, stop, error, check, wifiOff, link, download, plus, lock, update };

KV_APP_EXPORT void paintServerGlyph(QPainter &p, ServerGlyph glyph, const QRectF &box, const QColor &ink);
[[nodiscard]] KV_APP_EXPORT QIcon serverGlyphIcon(ServerGlyph glyph, const QColor &ink);

} // namespace kv
