#pragma once
#include "kv_export.h"

#include <QColor>
#include <QIcon>
#include <QRectF>

#include <functional>

class QPainter;

namespace kv {

// Line drawings that sit before the label of a push button.
enum class ButtonGlyph { plus, folder, sync };

// Saves p and sets it up for a line drawing in ink; the drawing restores p when done.
KV_APP_EXPORT void beginLineGlyph(QPainter &p, const QColor &ink);
KV_APP_EXPORT void paintButtonGlyph(QPainter &p, ButtonGlyph glyph, const QRectF &box, const QColor &ink);
// A 16 px icon of the glyph in ink, sharp on high-density screens.
[[nodiscard]] KV_APP_EXPORT QIcon buttonGlyphIcon(ButtonGlyph glyph, const QColor &ink);
// A 16 px icon that paint draws into the given 16 px box, at twice the density.
[[nodiscard]] KV_APP_EXPORT QIcon paintedIcon(const std::function<void(QPainter &, const QRectF &)> &paint);

} // namespace kv
