/*
 * Draws small vector glyphs for buttons and keeps a label's text cut to its current width.
 * agentGlyphButton gives the button a callback into paintAgentGlyph, so box and colour are
 * supplied at paint time. ElidedLabel keeps the whole text in m_full and derives the shown text
 * from it on each set or resize, so words cut at a narrow width return when the label widens.
 */
#include "features/agents/agent_widgets.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

void paintAgentGlyph(QPainter &p, AgentGlyph glyph, const QRectF &b, const QColor &ink)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // The inset comes from the width alone: a 14 px box gives 3.08 per side and leaves r 7.84
    // wide.
    const qreal m = b.width() * 0.22;
    const QRectF r = b.adjusted(m, m, -m, -m);
    switch (glyph) {
    case AgentGlyph::Close:
        p.drawLine(r.topLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomLeft());
        break;
    case AgentGlyph::Plus:
        p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
        p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
        break;
    case AgentGlyph::Stop:
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 1.5, 1.5);
        break;
    case AgentGlyph::Play: {
        QPainterPath path;
        path.moveTo(r.left() + 1, r.top());
        path.lineTo(r.right(), r.center().y());
        path.lineTo(r.left() + 1, r.bottom());
        path.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPath(path);
        break;
    }
    }
    p.restore();
}

IconButton *agentGlyphButton(AgentGlyph glyph, const QString &tooltip, QWidget *parent)
{
    auto *button = new IconButton(parent);
    button->setToolTip(tooltip);
    // glyph is captured by value because the callback outlives this call.
    button->setGlyph([glyph](QPainter &p, const QRectF &box, const QColor &ink) { paintAgentGlyph(p, glyph, box, ink); },
                     QSizeF(14, 14));
    button->setLook(IconLook::lifting);
    button->setFixedSize(26, 26);
    return button;
}

void ElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    setToolTip(QString());
    refit();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit()
{
    setText(fontMetrics().elidedText(m_full, Qt::ElideRight, qMax(0, width())));
}

} // namespace kv
