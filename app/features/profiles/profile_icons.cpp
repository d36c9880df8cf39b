/*
 * Paints the profile editor's small icons and its spinner with QPainter instead of loading image
 * files. Each public function makes a transparent pixmap, scales a 16-unit grid onto it and draws
 * in the colour given. That colour is fixed in the pixels, so callers must ask for a new icon when
 * the theme changes.
 */
#include "features/profiles/profile_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

namespace {

// Drawn on a 16-unit grid, scaled to the pixmap.
QPixmap canvas(int size)
{
    // Twice the pixels at a device ratio of 2: size 16 gives 32 by 32 pixels, while painting still
    // uses 16 logical units.
    QPixmap pm(size * 2, size * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    return pm;
}

void begin(QPainter &p, int size, const QColor &color)
{
    p.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: at size 24 the factor is 1.5, so a stroke of 1.4 comes out 2.1 wide.
    p.scale(size / 16.0, size / 16.0);
    p.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

void eye(QPainter &p)
{
    QPainterPath lid;
    lid.moveTo(1.5, 8);
    lid.quadTo(8, 1.5, 14.5, 8);
    lid.quadTo(8, 14.5, 1.5, 8);
    p.drawPath(lid);
    p.drawEllipse(QPointF(8, 8), 2.3, 2.3);
}

void network(QPainter &p)
{
    // Three linked nodes.
    p.drawLine(QPointF(8, 4.5), QPointF(8, 8));
    p.drawLine(QPointF(3.5, 11), QPointF(3.5, 8));
    p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
    p.drawLine(QPointF(12.5, 8), QPointF(12.5, 11));
    p.drawRoundedRect(QRectF(5.5, 1.2, 5, 3.3), 1, 1);
    p.drawRoundedRect(QRectF(1, 11, 5, 3.5), 1, 1);
    p.drawRoundedRect(QRectF(10, 11, 5, 3.5), 1, 1);
}

} // namespace

QPixmap profileGlyph(ProfileGlyph glyph, const QColor &color, int size)
{
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    begin(p, size, color);
    switch (glyph) {
    case ProfileGlyph::Eye:
        eye(p);
        break;
    case ProfileGlyph::EyeCrossed:
        eye(p);
        p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
        break;
    case ProfileGlyph::Network:
        network(p);
        break;
    case ProfileGlyph::Check:
        p.drawEllipse(QPointF(8, 8), 6.6, 6.6);
        p.drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.3), QPointF(11, 6)}));
        break;
    case ProfileGlyph::Error:
        p.drawEllipse(QPointF(8, 8), 6.6, 6.6);
        p.drawLine(QPointF(8, 4.6), QPointF(8, 8.8));
        // The dot is filled without an outline, so the pen is dropped only after the strokes are
        // drawn.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 11.2), 0.9, 0.9);
        break;
    case ProfileGlyph::Info:
        p.drawEllipse(QPointF(8, 8), 6.6, 6.6);
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.4));
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 4.9), 0.9, 0.9);
        break;
    }
    return pm;
}

QIcon profileGlyphIcon(ProfileGlyph glyph, const QColor &color, int size)
{
    return QIcon(profileGlyph(glyph, color, size));
}

QIcon spinnerIcon(const QColor &color, int angle, int size)
{
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    begin(p, size, color);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus makes a growing
    // angle turn clockwise: 90 starts at -1440. The 270-degree sweep leaves a quarter open.
    p.drawArc(QRectF(2.5, 2.5, 11, 11), -angle * 16, 270 * 16);
    return QIcon(pm);
}

} // namespace kv
