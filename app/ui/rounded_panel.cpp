/*
 * Paints rounded boxes, through a function for any painter and a widget that asks its look
 * function at each paint. The role-based constructor wraps its arguments in such a function, so
 * both kinds of panel paint alike.
 */
#include "ui/rounded_panel.h"

#include <QPainter>

namespace kv {

void paintRoundedBox(QPainter &p, const QRectF &r, qreal radius, const QColor &fill, const QColor &border)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(border.isValid() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill.isValid() ? QBrush(fill) : Qt::NoBrush);
    // A pen is centred on its path, so half a pixel of inset keeps the stroke inside r: for x from
    // 0 to 100 the path runs from 0.5 to 99.5.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.restore();
}

RoundedPanel::RoundedPanel(std::function<Look()> look, QWidget *parent) : QWidget(parent), m_look(std::move(look)) {}

RoundedPanel::RoundedPanel(KvToken fill, KvToken border, qreal radius, QWidget *parent)
    : RoundedPanel(
          [fill, border, radius] {
              // Looked up on each call; a captured palette would stay with the old theme.
              const KvColors &c = KvTheme::kv();
              return Look{fill ? c.*fill : QColor(), border ? c.*border : QColor(), radius};
          },
          parent)
{
}

void RoundedPanel::paintEvent(QPaintEvent *)
{
    const Look l = m_look();
    QPainter p(this);
    paintRoundedBox(p, QRectF(rect()), l.radius, l.fill, l.border);
}

} // namespace kv
