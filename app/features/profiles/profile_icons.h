#pragma once
#include "kv_export.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kv {

// The line glyphs of the profile editor, painted at any size.
enum class ProfileGlyph { Eye, EyeCrossed, Network, Check, Error, Info };

[[nodiscard]] KV_APP_EXPORT QPixmap profileGlyph(ProfileGlyph glyph, const QColor &color, int size = 16);
[[nodiscard]] KV_APP_EXPORT QIcon profileGlyphIcon(ProfileGlyph glyph, const QColor &color, int size = 16);
// A three-quarter ring turned by angle degrees: one frame of a small spinner.
[[nodiscard]] KV_APP_EXPORT QIcon spinnerIcon(const QColor &color, int angle, int size = 16);

} // namespace kv
