/*
 * Draws each icon from fixed coordinates on a grid that the painter's transform maps onto the box.
 * One save and restore pair surrounds the switch, so the transform, pen and brush do not leak to
 * the caller. Shapes start with an empty brush, and cases with solid dots switch it to the icon's
 * colour.
 */
#include "ui/chat_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

void paintChatIcon(QPainter &p, ChatIcon icon, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 24-unit grid.
    p.translate(box.topLeft());
    // The scale applies to the pen as well, so dividing by s cancels it: a 12 px box gives s = 0.5
    // and a pen of 2.6 units, which is 1.3 px. Above 19.5 px the floor of 1.6 units takes over and
    // lines grow with the box.
    const qreal s = box.width() / 24.0;
    p.scale(s, s);
    // About 1.3 device pixels wide at any size.
    QPen pen(color, qMax(1.6, 1.3 / s));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case ChatIcon::Attachment: {
        QPainterPath clip;
        clip.moveTo(16.5, 6);
        clip.lineTo(16.5, 17.5);
        // Each arc begins where the line before it ends, since arcTo() would bridge a gap with a
        // straight line. This one leaves (16.5, 17.5), passes the bottom and ends at (7.5, 17.5).
        clip.arcTo(QRectF(7.5, 13, 9, 9), 0, -180);
        clip.lineTo(7.5, 5);
        clip.arcTo(QRectF(7.5, 1.5, 6.5, 7), 180, -180);
        clip.lineTo(14, 16.5);
        clip.arcTo(QRectF(10, 14.5, 4, 4), 0, -180);
        clip.lineTo(10, 7);
        p.drawPath(clip);
        break;
    }
    case ChatIcon::WebSearch: {
        p.drawEllipse(QRectF(2.5, 2.5, 15, 15));
        p.drawEllipse(QRectF(6.5, 2.5, 7, 15));
        p.drawLine(QPointF(2.5, 10), QPointF(17.5, 10));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(13, 13, 6.5, 6.5));
        p.drawLine(QPointF(18.6, 18.6), QPointF(21.5, 21.5));
        break;
    }
    case ChatIcon::Robot: {
        p.drawRoundedRect(QRectF(4, 7, 16, 12.5), 3, 3);
        p.drawLine(QPointF(12, 7), QPointF(12, 3.5));
        p.drawEllipse(QPointF(12, 2.8), 1.1, 1.1);
        p.drawLine(QPointF(1.8, 11.5), QPointF(1.8, 15));
        p.drawLine(QPointF(22.2, 11.5), QPointF(22.2, 15));
        p.setBrush(color);
        p.drawEllipse(QPointF(9, 12), 1.3, 1.3);
        p.drawEllipse(QPointF(15, 12), 1.3, 1.3);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(9.5, 16), QPointF(14.5, 16));
        break;
    }
    case ChatIcon::Sliders: {
        p.drawLine(QPointF(3, 6), QPointF(21, 6));
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        p.drawLine(QPointF(3, 18), QPointF(21, 18));
        // The knobs are filled and drawn after the tracks so that they cover the lines.
        p.setBrush(color);
        p.drawEllipse(QPointF(15, 6), 2.2, 2.2);
        p.drawEllipse(QPointF(8, 12), 2.2, 2.2);
        p.drawEllipse(QPointF(17, 18), 2.2, 2.2);
        break;
    }
    case ChatIcon::Upload: {
        QPainterPath cloud;
        cloud.moveTo(7, 19);
        cloud.arcTo(QRectF(1.5, 10, 9, 9), 270, -180);
        cloud.arcTo(QRectF(5, 4, 13, 12), 160, -150);
        // This last lobe ends at its lowest point, (18.75, 19), so closing the path draws the flat
        // base back to (7, 19).
        cloud.arcTo(QRectF(14.5, 10, 8.5, 9), 60, -150);
        cloud.closeSubpath();
        p.drawPath(cloud);
        p.drawLine(QPointF(12, 17), QPointF(12, 10.5));
        p.drawLine(QPointF(9.2, 13.2), QPointF(12, 10.4));
        p.drawLine(QPointF(14.8, 13.2), QPointF(12, 10.4));
        break;
    }
    }
    p.restore();
}

} // namespace kv
