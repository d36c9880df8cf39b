#pragma once
#include "kv_export.h"
#include "ui/kv_colors.h"

#include <QColor>

namespace kv {

// The theme palette as the chat painters take it: the tokens plus which variant they are,
// since the code palettes follow brightness. Copied by value so a theme switch swaps it whole.
struct KV_APP_EXPORT ChatColors : KvColors {
    bool dark = true;

    [[nodiscard]] static ChatColors forDark();
    [[nodiscard]] static ChatColors forLight();
    [[nodiscard]] static ChatColors current(); // the application's theme now
};

// Colour c with its alpha replaced by `opacity` (0..1).
[[nodiscard]] inline QColor withOpacity(QColor c, qreal opacity)
{
    c.setAlphaF(float(opacity));
    return c;
}

// The colour t (0..1) of the way from a to b, every channel alpha included.
[[nodiscard]] inline QColor mixColors(const QColor &a, const QColor &b, qreal t)
{
    if (t <= 0)
        return a;
    if (t >= 1)
        return b;
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

} // namespace kv
