/*
 * Sets up a small icon button whose click runs one stored callback, and draws its glyphs. The
 * constructor hands the base class a look and a painter that calls paintIcon with the current ink.
 * Whether the button is enabled follows from whether it holds an action.
 */
#include "ui/action_button.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

ActionButton::ActionButton(Icon icon, const QString &tooltip, const ChatColors &colors, QWidget *parent)
    : IconButton(parent)
{
    setFixedSize(24, 24);
    setToolTip(tooltip);
    // A press on a disabled button must not start a text selection in the tile under it.
    setAttribute(Qt::WA_NoMousePropagation);
    Look look;
    look.ink = colors.textDim;
    look.hoverInk = colors.text;
    look.disabledInk = withOpacity(colors.textDim, 0.4);
    look.hoverFill = colors.hover;
    look.pressedFill = withOpacity(colors.accent, 0.25);
    look.radius = 6;
    look.pressedScale = 0.82;
    look.fadeMs = 120;
    setLook(look);
    setGlyph([icon](QPainter &p, const QRectF &box, const QColor &ink) { paintIcon(p, icon, box, ink); }, QSizeF(14, 14));
    connect(this, &QAbstractButton::clicked, this, &ActionButton::trigger);
    // Starts the button disabled, until a caller supplies an action.
    setAction({});
}

void ActionButton::setAction(std::function<void()> action)
{
    m_action = std::move(action);
    setEnabled(bool(m_action));
}

void ActionButton::trigger()
{
    // Callers may use trigger directly, without a click, so an empty action has to be harmless
    // here.
    if (m_action)
        m_action();
}

void ActionButton::paintIcon(QPainter &p, Icon icon, const QRectF &b, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Glyph coordinates lie on a 14-unit grid. In a box 28 wide s is 2, so pt(2, 12) lands 4 right
    // of and 24 below its corner. The pen width does not scale.
    const qreal s = b.width() / 14.0;
    auto pt = [&](qreal x, qreal y) { return QPointF(b.left() + x * s, b.top() + y * s); };
    switch (icon) {
    case Icon::Copy: {
        p.drawRoundedRect(QRectF(pt(4.5, 4.5), pt(12.5, 12.5)), 1.5 * s, 1.5 * s);
        const QPointF back[] = {pt(2, 9.5), pt(1.5, 9.5), pt(1.5, 1.5), pt(9.5, 1.5), pt(9.5, 2)};
        p.drawPolyline(back, 5);
        break;
    }
    case Icon::Edit: {
        QPainterPath pen;
        pen.moveTo(pt(2, 12));
        pen.lineTo(pt(2.5, 9.2));
        pen.lineTo(pt(9.6, 2.1));
        pen.lineTo(pt(11.9, 4.4));
        pen.lineTo(pt(4.8, 11.5));
        pen.closeSubpath();
        p.drawPath(pen);
        p.drawLine(pt(8.3, 3.4), pt(10.6, 5.7));
        break;
    }
    case Icon::Retry: {
        const QRectF arc(pt(2, 2), pt(12, 12));
        // QPainter counts in sixteenths of a degree, counterclockwise from three o'clock. The arc
        // runs from 60 to 350 degrees, and the arrow head sits at its start.
        p.drawArc(arc, 60 * 16, 290 * 16);
        const QPointF head[] = {pt(9.2, 0.9), pt(9.8, 3.2), pt(7.4, 3.9)};
        p.drawPolyline(head, 3);
        break;
    }
    }
    p.restore();
}

} // namespace kv
