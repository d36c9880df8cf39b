#pragma once
// What a translucent colour looks like painted over an opaque ground, and a tolerant comparison
// for pixels read back from a grab (antialiasing and rounding move a channel by a step or two).
#include <QColor>
#include <QImage>
#include <QString>

#include <cmath>

namespace kv::test {

[[nodiscard]] inline QColor colourOver(const QColor &top, const QColor &ground)
{
    const double a = top.alphaF();
    const auto mix = [a](int t, int g) { return int(std::lround(t * a + g * (1 - a))); };
    return QColor(mix(top.red(), ground.red()), mix(top.green(), ground.green()), mix(top.blue(), ground.blue()));
}

[[nodiscard]] inline bool nearColour(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

[[nodiscard]] inline QString colourText(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// Pixels of the image within tolerance of the colour (alpha ignored; fully transparent ones skipped).
[[nodiscard]] inline int countNear(const QImage &image, const QColor &colour, int tolerance = 24)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (p.alpha() > 0 && nearColour(p, colour, tolerance))
                ++n;
        }
    return n;
}

} // namespace kv::test
