#pragma once
#include "kv_export.h"

#include <QFont>

namespace kv {

// Sizes are logical pixels; Qt point sizes are 3/4 of them at 96 dpi.
[[nodiscard]] KV_APP_EXPORT QFont chatFont(qreal px, QFont::Weight weight = QFont::Normal);
// "Menlo"-style code face; DejaVu Sans Mono where neither SF Mono nor Menlo exist.
[[nodiscard]] KV_APP_EXPORT QFont chatMonoFont(qreal px);

} // namespace kv
