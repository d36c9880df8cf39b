/*
 * Paints an on/off switch from the current theme; QAbstractButton keeps the checked state and
 * handles the input. Colours are read at each paint, so no theme subscription is needed.
 */
#include "ui/toggle_switch.h"

#include "ui/theme.h"

#include <QPainter>

namespace kv {

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Requests a repaint when the pointer enters or leaves, which the hover layer in paintEvent
    // relies on.
    setAttribute(Qt::WA_Hover);
}

QSize ToggleSwitch::sizeHint() const { return {44, 26}; } // a 40 x 22 track and room for the focus ring

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.38);
    // Leaves 2 px on each side for the focus ring and aligns the track to the right: a widget 100
    // px wide has it at x = 58. In a smaller widget the track shrinks.
    const QSizeF size = QSizeF(40, 22).boundedTo(QSizeF(rect().size()) - QSizeF(4, 4));
    const QRectF track(QPointF(rect().width() - 2 - size.width(), (rect().height() - size.height()) / 2.0), size);
    const qreal radius = track.height() / 2.0;
    const bool on = isChecked();

    p.setPen(on ? Qt::NoPen : QPen(c.border, 1));
    p.setBrush(on ? c.accent : c.surface);
    p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    if (underMouse() && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.hover);
        p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
    if (hasFocus() && focusPolicy() != Qt::NoFocus)
        paintFocusRing(p, track.adjusted(-2, -2, 2, 2), radius + 2);

    // The knob keeps 3 px from the track's edge: 16 px across in a 22 px track.
    const qreal knob = track.height() - 6;
    const qreal x = on ? track.right() - 3 - knob : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? c.onAccent : c.textMuted);
    p.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
}

} // namespace kv
