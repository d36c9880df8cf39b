#pragma once
#include "kv_export.h"

#include <QColor>

namespace kv {

// The theme colours the chat widgets paint with, by token name. Built from the
// application palette; painters copy it so a theme switch swaps it whole.
struct KV_APP_EXPORT ChatColors {
    bool dark = true;
    QColor bg, panel, surface, raised, raisedHigh, hairline, border;
    QColor text, textBody, textMuted, textFaint, textDim;
    QColor accent, onAccent, accentSoft, ok, warn, danger, hover;

    [[nodiscard]] static ChatColors forDark();
    [[nodiscard]] static ChatColors forLight();
};

// Colour c with its alpha replaced by `opacity` (0..1).
[[nodiscard]] inline QColor withOpacity(QColor c, qreal opacity)
{
    c.setAlphaF(float(opacity));
    return c;
}

} // namespace kv
