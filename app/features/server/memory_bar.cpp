/*
 * Paints memory use as three layers over the same rectangle: the track, the used share, then the
 * wired share.
 */
#include "features/server/memory_bar.h"

#include "ui/theme.h"

#include <QPainter>

namespace kv {

QColor usedMemoryColor(double fraction)
{
    const KvColors &c = KvTheme::kv();
    // Both limits are exclusive: 0.9 still gives warn and 0.75 still gives accent.
    if (fraction > 0.9)
        return c.danger;
    if (fraction > 0.75)
        return c.warn;
    return c.accent;
}

MemoryBar::MemoryBar(double used, double wired, QWidget *parent) : QWidget(parent), m_used(used), m_wired(wired)
{
    setFixedHeight(6);
    setMinimumWidth(80);
}

void MemoryBar::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    p.setBrush(c.hairline);
    p.drawRoundedRect(r, 3, 3);
    p.setBrush(usedMemoryColor(m_used));
    p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * m_used, r.height()), 3, 3);
    // Translucent, so the used colour shows through. At 100 px, used 0.6 and wired 0.2 shade the
    // first 20 of 60 px.
    QColor wired = c.text;
    wired.setAlphaF(0.35);
    p.setBrush(wired);
    p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * m_wired, r.height()), 3, 3);
}

} // namespace kv
