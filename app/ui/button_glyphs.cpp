/*
 * Draws small outline glyphs from fractions of the box width and turns such drawings into icons.
 * beginLineGlyph() leaves a painter save open, which paintButtonGlyph() closes after its switch.
 * buttonGlyphIcon() hands the glyph drawing to paintedIcon(), which owns the pixmap and the
 * painter during the call.
 */
#include "ui/button_glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kv {

void beginLineGlyph(QPainter &p, const QColor &ink)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

void paintButtonGlyph(QPainter &p, ButtonGlyph glyph, const QRectF &b, const QColor &ink)
{
    beginLineGlyph(p, ink);
    const QPointF c = b.center();
    // Insets on both axes are fractions of the width, so the box is expected to be square; at 16
    // px an inset of 0.18 is 2.88 px.
    const qreal w = b.width();
    switch (glyph) {
    case ButtonGlyph::plus:
        p.drawLine(QPointF(c.x(), b.top() + w * 0.18), QPointF(c.x(), b.bottom() - w * 0.18));
        p.drawLine(QPointF(b.left() + w * 0.18, c.y()), QPointF(b.right() - w * 0.18, c.y()));
        break;
    case ButtonGlyph::folder: {
        QPainterPath path;
        path.moveTo(b.left() + w * 0.1, b.top() + w * 0.25);
        path.lineTo(b.left() + w * 0.38, b.top() + w * 0.25);
        path.lineTo(b.left() + w * 0.48, b.top() + w * 0.35);
        path.lineTo(b.right() - w * 0.1, b.top() + w * 0.35);
        path.lineTo(b.right() - w * 0.1, b.bottom() - w * 0.2);
        path.lineTo(b.left() + w * 0.1, b.bottom() - w * 0.2);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case ButtonGlyph::sync: {
        // Two arcs chasing each other, each ending in an arrow head.
        const QRectF r = b.adjusted(w * 0.16, w * 0.16, -w * 0.16, -w * 0.16);
        // The arcs run from 20 to 160 and from 200 to 340 degrees, which leaves a gap of 40
        // degrees on each side for the arrow heads.
        p.drawArc(r, 20 * 16, 140 * 16);
        p.drawArc(r, 200 * 16, 140 * 16);
        const qreal a = w * 0.16;
        const QPointF left(r.left(), c.y() - 0.5);
        p.drawLine(left, left + QPointF(-a * 0.8, -a));
        p.drawLine(left, left + QPointF(a, -a * 0.8));
        const QPointF right(r.right(), c.y() + 0.5);
        p.drawLine(right, right + QPointF(a * 0.8, a));
        p.drawLine(right, right + QPointF(-a, a * 0.8));
        break;
    }
    }
    p.restore();
}

QIcon paintedIcon(const std::function<void(QPainter &, const QRectF &)> &paint)
{
    QPixmap pix(32, 32);
    pix.fill(Qt::transparent);
    // The ratio is set before the painter opens, so 32 device pixels become a canvas of 16 by 16
    // logical ones.
    pix.setDevicePixelRatio(2);
    QPainter p(&pix);
    paint(p, QRectF(0, 0, 16, 16));
    p.end();
    return QIcon(pix);
}

QIcon buttonGlyphIcon(ButtonGlyph glyph, const QColor &ink)
{
    return paintedIcon([&](QPainter &p, const QRectF &box) { paintButtonGlyph(p, glyph, box, ink); });
}

} // namespace kv
