/*
 * Paints and drives a small icon button whose enabled state is nothing but the presence of a
 * callback. Two value animations write m_scale and m_tint and ask for a repaint at each step,
 * while paintEvent only reads them with the flags and colours. The mouse and hover handlers
 * restart an animation from the current value, so an interrupted transition goes on from where it
 * stands. A press is remembered in m_pressed until its release, which runs the action if the
 * pointer is still inside.
 */
#include "features/chat/action_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kv {

namespace {
QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
} // namespace

ActionButton::ActionButton(Icon icon, const QString &tooltip, const ChatColors &colors, QWidget *parent)
    : QWidget(parent), m_icon(icon), m_colors(colors)
{
    setFixedSize(24, 24);
    setToolTip(tooltip);
    setAttribute(Qt::WA_Hover);
    m_scaleAnim.setDuration(90);
    m_tintAnim.setDuration(120);
    connect(&m_scaleAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_scale = v.toReal();
        update();
    });
    connect(&m_tintAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_tint = v.toReal();
        update();
    });
    // Sets the arrow cursor, so a new button is disabled until it is given an action.
    setAction({});
}

void ActionButton::setAction(std::function<void()> action)
{
    m_action = std::move(action);
    setCursor(m_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void ActionButton::trigger()
{
    if (m_action)
        m_action();
}

void ActionButton::paintIcon(QPainter &p, Icon icon, const QRectF &b, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Glyph coordinates lie on a 14 by 14 grid and s fits them to the box width, so a 28 px box
    // doubles them. The box is taken as square, and the pen stays 1.3 wide at any size.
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
        // Qt counts in sixteenths of a degree, counter-clockwise from three o'clock: from 60° over
        // 290° to 350°, leaving a 70° gap. The arrow head sits at the 60° end.
        p.drawArc(arc, 60 * 16, 290 * 16);
        const QPointF head[] = {pt(9.2, 0.9), pt(9.8, 3.2), pt(7.4, 3.9)};
        p.drawPolyline(head, 3);
        break;
    }
    }
    p.restore();
}

void ActionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = bool(m_action);
    // Scaling between the two moves shrinks the button around its centre instead of its top left
    // corner.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(m_scale, m_scale);
    p.translate(-width() / 2.0, -height() / 2.0);
    if (enabled) {
        const QColor bg = m_pressed ? withOpacity(m_colors.accent, 0.25) : withOpacity(m_colors.hover, m_colors.hover.alphaF() * m_tint);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QColor icon = enabled ? mix(m_colors.textDim, m_colors.text, m_tint) : withOpacity(m_colors.textDim, 0.4);
    paintIcon(p, m_icon, QRectF(5, 5, 14, 14), icon);
}

void ActionButton::enterEvent(QEnterEvent *)
{
    if (!m_action)
        return;
    m_hovered = true;
    m_tintAnim.stop();
    m_tintAnim.setStartValue(m_tint);
    m_tintAnim.setEndValue(1.0);
    m_tintAnim.start();
}

void ActionButton::leaveEvent(QEvent *)
{
    m_hovered = false;
    // The tint stays up during a press; mouseReleaseEvent calls this handler again to fade it.
    if (m_pressed)
        return;
    m_tintAnim.stop();
    m_tintAnim.setStartValue(m_tint);
    m_tintAnim.setEndValue(0.0);
    m_tintAnim.start();
}

void ActionButton::mousePressEvent(QMouseEvent *event)
{
    event->accept(); // a disabled button still keeps the press from starting a text selection
    if (!m_action || event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_scaleAnim.stop();
    m_scaleAnim.setStartValue(m_scale);
    m_scaleAnim.setEndValue(0.82);
    m_scaleAnim.start();
    update();
}

void ActionButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressed)
        return;
    m_pressed = false;
    m_scaleAnim.stop();
    m_scaleAnim.setStartValue(m_scale);
    m_scaleAnim.setEndValue(1.0);
    m_scaleAnim.start();
    if (!m_hovered)
        leaveEvent(nullptr);
    update();
    // A release outside cancels the click. The action runs last, when flags and animations are
    // settled.
    if (rect().contains(event->position().toPoint()))
        trigger();
}

} // namespace kv
