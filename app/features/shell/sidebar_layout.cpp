/*
 * Implements the strip that drags the sidebar's width and the button that shows or hides the
 * sidebar. The strip does not resize anything: it turns mouse movement into dragged() steps and
 * one dragEnded(), and widens its line while it is hovered or held. The button keeps no state of
 * its own beyond a copy of sidebarVisibleProvider's value, which a click toggles and a listener
 * brings back.
 */
#include "features/shell/sidebar_layout.h"

#include "core/platform/platform_text.h"
#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace kv {

// ---- ResizeHandle ----

ResizeHandle::ResizeHandle(QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("kvResizeHandle"));
    setFixedWidth(kWidth);
    setCursor(Qt::SizeHorCursor);
    setMouseTracking(true);
    m_animation->setDuration(120);
    // m_line is the only animated value. Painting derives both the thickness and the colour from
    // it, so the two cannot drift apart.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_line = value.toDouble();
        update();
    });
}

void ResizeHandle::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    // Between the two looks the colour follows the width.
    const double t = std::clamp((m_line - 1.0) / 2.0, 0.0, 1.0);
    const QColor rest = c.hairline;
    const QColor active = c.accent;
    const QColor color = QColor::fromRgbF(rest.redF() + (active.redF() - rest.redF()) * t,
                                          rest.greenF() + (active.greenF() - rest.greenF()) * t,
                                          rest.blueF() + (active.blueF() - rest.blueF()) * t,
                                          rest.alphaF() + (active.alphaF() - rest.alphaF()) * t);
    QPainter p(this);
    // Centres the line in the strip: with a width of 8, a 3 px line starts at 2.5 and a 1 px line
    // at 3.5.
    const double x = (width() - m_line) / 2.0;
    p.fillRect(QRectF(x, 0, m_line, height()), color);
}

void ResizeHandle::enterEvent(QEnterEvent *)
{
    setHovered(true);
}

void ResizeHandle::leaveEvent(QEvent *)
{
    setHovered(false);
}

void ResizeHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_lastX = event->globalPosition().x();
    setDragging(true);
}

void ResizeHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    // Screen positions: the strip itself moves with the width it changes.
    const double x = event->globalPosition().x();
    // The step since the previous event, not since the press, so a receiver has to add the steps
    // up. A press at 300 followed by moves to 304 and 310 reports 4 and then 6.
    const double delta = x - m_lastX;
    m_lastX = x;
    if (delta != 0)
        Q_EMIT dragged(delta);
}

void ResizeHandle::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging || event->button() != Qt::LeftButton)
        return;
    setDragging(false);
    Q_EMIT dragEnded();
}

void ResizeHandle::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    animateLine();
}

void ResizeHandle::setDragging(bool dragging)
{
    if (m_dragging == dragging)
        return;
    m_dragging = dragging;
    animateLine();
}

void ResizeHandle::animateLine()
{
    // Either flag keeps the line wide, so a pointer that leaves the strip in mid-drag does not
    // shrink it.
    const double target = m_hovered || m_dragging ? 3.0 : 1.0;
    m_animation->stop();
    if (m_line == target)
        return;
    // Starts from the width painted now, so a change of direction halfway continues without a
    // jump.
    m_animation->setStartValue(m_line);
    m_animation->setEndValue(target);
    m_animation->start();
}

// ---- SidebarToggleButton ----

SidebarToggleButton::SidebarToggleButton(QWidget *parent)
    : IconButton(parent)
{
    setObjectName(QStringLiteral("kvSidebarToggle"));
    setFixedSize(sizeHint());
    setLook([this] {
        const KvColors &c = KvTheme::kv();
        Look look;
        look.ink = m_visible ? c.textFaint : c.textMuted;
        look.hoverFill = c.hover;
        return look;
    });
    // A window with its left pane marked, 16 px.
    setGlyph([](QPainter &p, const QRectF &b, const QColor &ink) {
        const QRectF box(b.center().x() - 7, b.center().y() - 6, 14, 12);
        p.setPen(QPen(ink, 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 2.5, 2.5);
        p.drawLine(QPointF(box.left() + 5, box.top()), QPointF(box.left() + 5, box.bottom()));
    });
    // A click changes only the provider; m_visible, the tooltip and the ink follow through the
    // listener below, as they do when something else changes the provider.
    connect(this, &QAbstractButton::clicked, this, [] { (void)sidebarVisibleProvider.notifier().toggle(); });
    sidebarVisibleProvider.listen(this, [this](bool visible) { follow(visible); }, true);
}

void SidebarToggleButton::follow(bool visible)
{
    m_visible = visible;
    const QString keys = platform_text::sidebarKeys();
    setToolTip((visible ? QStringLiteral("Hide sidebar  ") : QStringLiteral("Show sidebar  ")) + keys);
    update();
}

} // namespace kv
