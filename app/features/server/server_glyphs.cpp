/*
 * Draws the small icons of the server screens as vector shapes in one ink colour. paintServerGlyph
 * prepares the painter through beginLineGlyph, draws the chosen shape inside the given box and
 * restores the painter; serverGlyphIcon wraps the same drawing in a QIcon through paintedIcon.
 * Fractions of the box width set offsets on both axes, so the proportions hold only for a square
 * box.
 */
#include "features/server/server_glyphs.h"

#include "ui/button_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kv {

void paintServerGlyph(QPainter &p, ServerGlyph glyph, const QRectF &b, const QColor &ink)
{
    // Pairs with the restore after the switch, so a case must leave by break; a return would skip
    // the restore and leak pen and brush changes to the caller.
    beginLineGlyph(p, ink);
    const QPointF c = b.center();
    const qreal w = b.width();
    switch (glyph) {
    case ServerGlyph::none:
        break;
    case ServerGlyph::refresh: {
        const QRectF r = b.adjusted(w * 0.12, w * 0.12, -w * 0.12, -w * 0.12);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The
        // arc starts at 60 degrees and sweeps 290 to end at 350, which leaves a 70 degree gap
        // beside the arrowhead.
        p.drawArc(r, 60 * 16, 290 * 16);
        // The point where the arc starts, at 60 degrees (pi / 3). The sine is subtracted because y
        // grows downwards. A new start angle above needs the same change here, or the arrowhead
        // leaves the arc.
        const QPointF tip(r.center().x() + r.width() / 2 * std::cos(M_PI / 3), r.center().y() - r.height() / 2 * std::sin(M_PI / 3));
        p.drawLine(tip, tip + QPointF(w * 0.25, 0.5));
        p.drawLine(tip, tip + QPointF(0.5, -w * 0.25));
        break;
    }
    case ServerGlyph::more:
        p.setBrush(ink);
        // The dots are fill only. Their radius stays 1.4 whatever the box size, while their
        // spacing follows the width.
        p.setPen(Qt::NoPen);
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(QPointF(c.x() + i * w * 0.3, c.y()), 1.4, 1.4);
        break;
    case ServerGlyph::close:
        p.drawLine(b.topLeft() + QPointF(w * 0.2, w * 0.2), b.bottomRight() - QPointF(w * 0.2, w * 0.2));
        p.drawLine(b.topRight() + QPointF(-w * 0.2, w * 0.2), b.bottomLeft() + QPointF(w * 0.2, -w * 0.2));
        break;
    case ServerGlyph::copy:
        p.drawRoundedRect(QRectF(b.left() + w * 0.3, b.top() + w * 0.3, w * 0.6, w * 0.6), 2, 2);
        p.drawRoundedRect(QRectF(b.left() + w * 0.1, b.top() + w * 0.1, w * 0.6, w * 0.6), 2, 2);
        break;
    case ServerGlyph::play: {
        QPainterPath t;
        t.moveTo(b.left() + w * 0.25, b.top() + w * 0.15);
        t.lineTo(b.right() - w * 0.15, c.y());
        t.lineTo(b.left() + w * 0.25, b.bottom() - w * 0.15);
        t.closeSubpath();
        p.setBrush(ink);
        p.drawPath(t);
        break;
    }
    case ServerGlyph::stop:
        p.setBrush(ink);
        p.drawRoundedRect(b.adjusted(w * 0.22, w * 0.22, -w * 0.22, -w * 0.22), 1.5, 1.5);
        break;
    case ServerGlyph::error:
        p.drawEllipse(b.adjusted(1, 1, -1, -1));
        p.drawLine(QPointF(c.x(), b.top() + w * 0.28), QPointF(c.x(), c.y() + w * 0.05));
        p.drawPoint(QPointF(c.x(), b.bottom() - w * 0.27));
        break;
    case ServerGlyph::check:
        p.drawEllipse(b.adjusted(1, 1, -1, -1));
        p.drawPolyline(QPolygonF({QPointF(b.left() + w * 0.3, c.y()), QPointF(c.x() - w * 0.05, b.bottom() - w * 0.32),
                                  QPointF(b.right() - w * 0.28, b.top() + w * 0.34)}));
        break;
    case ServerGlyph::wifiOff:
        // The three arcs share one centre, 0.15 w above the bottom edge, and each spans 45 to 135
        // degrees, the upper quarter of its circle.
        for (qreal r : {0.45, 0.3, 0.15})
            p.drawArc(QRectF(c.x() - w * r, b.bottom() - w * 0.15 - w * r, 2 * w * r, 2 * w * r), 45 * 16, 90 * 16);
        p.drawLine(b.topLeft() + QPointF(w * 0.1, w * 0.1), b.bottomRight() - QPointF(w * 0.1, w * 0.1));
        break;
    case ServerGlyph::link:
        // A corner radius of half the height gives round ends; the two pills overlap between 0.45
        // w and 0.55 w.
        p.drawRoundedRect(QRectF(b.left() + w * 0.05, c.y() - w * 0.18, w * 0.5, w * 0.36), w * 0.18, w * 0.18);
        p.drawRoundedRect(QRectF(b.left() + w * 0.45, c.y() - w * 0.18, w * 0.5, w * 0.36), w * 0.18, w * 0.18);
        break;
    case ServerGlyph::download:
        p.drawLine(QPointF(c.x(), b.top() + w * 0.1), QPointF(c.x(), b.bottom() - w * 0.3));
        p.drawPolyline(QPolygonF({QPointF(c.x() - w * 0.25, c.y()), QPointF(c.x(), b.bottom() - w * 0.3),
                                  QPointF(c.x() + w * 0.25, c.y())}));
        p.drawLine(QPointF(b.left() + w * 0.15, b.bottom() - w * 0.1), QPointF(b.right() - w * 0.15, b.bottom() - w * 0.1));
        break;
    case ServerGlyph::plus:
        p.drawLine(QPointF(c.x(), b.top() + w * 0.15), QPointF(c.x(), b.bottom() - w * 0.15));
        p.drawLine(QPointF(b.left() + w * 0.15, c.y()), QPointF(b.right() - w * 0.15, c.y()));
        break;
    case ServerGlyph::lock: {
        const QRectF body(b.left() + w * 0.2, c.y() - w * 0.05, w * 0.6, w * 0.42);
        p.drawRoundedRect(body, 1.5, 1.5);
        // The half circle's centre lies 0.12 w + 0.25 w = 0.37 w below the top, which is where the
        // two straight sides begin.
        p.drawArc(QRectF(c.x() - w * 0.18, b.top() + w * 0.12, w * 0.36, w * 0.5), 0, 180 * 16);
        p.drawLine(QPointF(c.x() - w * 0.18, b.top() + w * 0.37), QPointF(c.x() - w * 0.18, body.top()));
        p.drawLine(QPointF(c.x() + w * 0.18, b.top() + w * 0.37), QPointF(c.x() + w * 0.18, body.top()));
        break;
    }
    case ServerGlyph::update:
        p.drawArc(b.adjusted(w * 0.12, w * 0.12, -w * 0.12, -w * 0.12), 0, 360 * 16);
        p.drawLine(QPointF(c.x(), b.top() + w * 0.28), QPointF(c.x(), b.bottom() - w * 0.28));
        p.drawLine(QPointF(c.x(), b.top() + w * 0.28), QPointF(c.x() - w * 0.16, b.top() + w * 0.44));
        p.drawLine(QPointF(c.x(), b.top() + w * 0.28), QPointF(c.x() + w * 0.16, b.top() + w * 0.44));
        break;
    }
    p.restore();
}

QIcon serverGlyphIcon(ServerGlyph glyph, const QColor &ink)
{
    // The lambda borrows glyph and ink by reference, so it must not be kept beyond this call.
    return paintedIcon([&](QPainter &p, const QRectF &box) { paintServerGlyph(p, glyph, box, ink); });
}

} // namespace kv
