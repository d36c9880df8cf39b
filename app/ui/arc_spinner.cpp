/*
 * A timer that runs only while the widget is shown advances an angle and asks for a repaint, and
 * the paint handler draws the arc from that angle.
 */
#include "ui/arc_spinner.h"
#include "ui/theme.h"

#include <QPainter>

namespace kv {

ArcSpinner::ArcSpinner(qreal penWidth, QWidget *parent) : QWidget(parent), m_penWidth(penWidth)
{
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(28, 28);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void ArcSpinner::showEvent(QShowEvent *) { m_timer.start(); }

void ArcSpinner::hideEvent(QHideEvent *) { m_timer.stop(); }

void ArcSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(KvTheme::kv().accent, m_penWidth, Qt::SolidLine, Qt::RoundCap));
    // QPainter measures in sixteenths of a degree, counter-clockwise from three o'clock, so the
    // negated start angle turns the arc clockwise.
    p.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -m_angle * 16, 270 * 16);
}

} // namespace kv
