/*
 * Paints a small button and drives its hover and press feedback. Pointer, press and enabled
 * changes call the settle methods, which aim two animations at a target worked out from the
 * current state. Their ticks store m_tint and m_scale and ask for a repaint, and paintEvent turns
 * those values into colour and size. Appearance comes through look(), either a stored Look or a
 * function called afresh, so painting and settling both see present colours. The iconLook
 * functions build the shared presets.
 */
#include "ui/icon_button.h"

#include "ui/chat_colors.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace kv {

namespace {

constexpr int kTextGap = 6;
constexpr int kTextPad = 8;

// Multiplies the colour's own alpha instead of replacing it: alpha 0.5 at t = 0.5 becomes 0.25, so
// a translucent hover colour never gets stronger than it was defined.
QColor scaledAlpha(QColor c, qreal t)
{
    c.setAlphaF(float(c.alphaF() * t));
    return c;
}

} // namespace

IconButton::IconButton(QWidget *parent) : QAbstractButton(parent)
{
    // Tab reaches it; a click leaves the focus where the user was typing.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    m_tintAnim.setDuration(120);
    m_scaleAnim.setDuration(90);
    connect(&m_tintAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_tint = v.toReal();
        update();
    });
    connect(&m_scaleAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_scale = v.toReal();
        update();
    });
    // isDown() has already changed when these signals arrive, so both settle methods pick the new
    // target. A press counts as a tint too, which covers keyboard presses without the pointer over
    // the button.
    connect(this, &QAbstractButton::pressed, this, [this] {
        settleTint();
        settleScale();
    });
    connect(this, &QAbstractButton::released, this, [this] {
        settleTint();
        settleScale();
    });
}

void IconButton::setGlyph(Glyph glyph, QSizeF box)
{
    m_glyph = std::move(glyph);
    m_glyphBox = box;
    // The size hint depends on the glyph box, so layouts must ask again.
    updateGeometry();
    update();
}

void IconButton::setLook(const Look &look)
{
    // look() prefers the function whenever one is set, so a leftover one would hide this fixed
    // look.
    m_lookSource = {};
    m_look = look;
    update();
}

void IconButton::setLook(std::function<Look()> look)
{
    m_lookSource = std::move(look);
    update();
}

void IconButton::setLook(IconLook preset)
{
    // Stores the preset's name, not its colours: the theme is read on each look() call, so a theme
    // change shows at the next repaint.
    setLook([preset] { return iconLook(preset); });
}

IconButton::Look iconLook(IconLook preset)
{
    return iconLook(preset, KvTheme::kv());
}

IconButton::Look iconLook(IconLook preset, const KvColors &c)
{
    IconButton::Look look;
    look.hoverFill = c.hover;
    switch (preset) {
    case IconLook::hoverOnly:
        // The ink stays invalid here, and the glyph function receives it that way.
        break;
    case IconLook::muted:
        look.ink = c.textMuted;
        break;
    case IconLook::mutedRound:
        look.ink = c.textMuted;
        look.disabledInk = c.textDim;
        look.round = true;
        break;
    case IconLook::faintRound:
        look.ink = c.textFaint;
        look.round = true;
        break;
    case IconLook::lifting:
    case IconLook::liftingRound:
        look.ink = c.textMuted;
        look.hoverInk = c.text;
        look.disabledInk = c.textDim;
        look.round = preset == IconLook::liftingRound;
        break;
    case IconLook::faintLifting: {
        look.ink = c.textFaint;
        look.hoverInk = c.text;
        QColor dim = c.textDim;
        // Halves the dim colour's existing alpha, so an already translucent colour gets fainter
        // still.
        dim.setAlphaF(dim.alphaF() * 0.5);
        look.disabledInk = dim;
        break;
    }
    }
    return look;
}

QSize IconButton::sizeHint() const
{
    // Equal limits mean a fixed size, which wins over anything measured from the content.
    if (minimumSize() == maximumSize())
        return minimumSize();
    const QSizeF glyph = m_glyphBox.isEmpty() ? QSizeF(iconSize()) : m_glyphBox;
    // The padding is the total per axis, not per side: a 16 by 16 glyph gives 24 by 24.
    if (text().isEmpty())
        return (glyph + QSizeF(kTextPad, kTextPad)).toSize();
    const QFontMetricsF fm(font());
    const bool hasGlyph = m_glyph || !icon().isNull();
    // Here the padding counts on both sides. A 16 px glyph with 40 px of text needs 16 + 6 + 40 +
    // 16 = 78.
    const qreal w = (hasGlyph ? glyph.width() + kTextGap : 0) + fm.horizontalAdvance(text()) + 2 * kTextPad;
    const qreal h = qMax(hasGlyph ? glyph.height() : 0, fm.height()) + kTextPad;
    // toSize() rounds to nearest and may round down; the extra pixel makes up for it, so 78.3
    // becomes 79 and not 78.
    return QSizeF(w, h).toSize() + QSize(1, 1);
}

QRectF IconButton::glyphBox(const QRectF &content) const
{
    if (m_glyphBox.isEmpty())
        return content;
    return QRectF(content.center() - QPointF(m_glyphBox.width() / 2, m_glyphBox.height() / 2), m_glyphBox);
}

void IconButton::paintEvent(QPaintEvent *)
{
    const Look l = look();
    const bool enabled = isEnabled();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!enabled && l.disabledOpacity < 1)
        p.setOpacity(l.disabledOpacity);
    // Moves the origin to the centre, scales and moves back; scaling alone would pull the button
    // towards its top left corner.
    if (m_scale != 1) {
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(m_scale, m_scale);
        p.translate(-width() / 2.0, -height() / 2.0);
    }

    const QRectF frame = QRectF(rect()).adjusted(l.inset, l.inset, -l.inset, -l.inset);
    QPainterPath shape;
    if (l.round)
        shape.addEllipse(frame);
    else
        shape.addRoundedRect(frame, l.radius, l.radius);
    QColor bg = isChecked() && l.checkedFill.isValid() ? l.checkedFill : l.fill;
    // While enabled, a pressed fill replaces the others at once and the hover fill is tried only
    // without one. A disabled button keeps its plain or checked fill.
    if (enabled) {
        if (isDown() && l.pressedFill.isValid())
            bg = l.pressedFill;
        else if (l.hoverFill.isValid() && m_tint > 0)
            bg = bg.isValid() ? mixColors(bg, l.hoverFill, m_tint) : scaledAlpha(l.hoverFill, m_tint);
    }
    if (bg.isValid() && bg.alpha() > 0)
        p.fillPath(shape, bg);
    if (l.border.isValid()) {
        p.setPen(QPen(l.border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }
    // The ring follows the outline: half the shorter side for a round button, else the corner
    // radius but at least 4.
    if (hasFocus() && m_focusRing)
        paintFocusRing(p, frame, l.round ? std::min(frame.width(), frame.height()) / 2 : std::max<qreal>(l.radius, 4));

    QColor ink = isChecked() && l.checkedInk.isValid() ? l.checkedInk : l.ink;
    if (!enabled) {
        if (l.disabledInk.isValid())
            ink = l.disabledInk;
    } else if (l.hoverInk.isValid()) {
        ink = mixColors(ink, l.hoverInk, m_tint);
    }

    const QRectF content(rect());
    QRectF box = glyphBox(content);
    const bool hasGlyph = m_glyph || !icon().isNull();
    if (!text().isEmpty()) {
        const QFontMetricsF fm(font());
        const QSizeF glyph = hasGlyph ? (m_glyphBox.isEmpty() ? QSizeF(iconSize()) : m_glyphBox) : QSizeF(0, 0);
        const qreal textW = fm.horizontalAdvance(text());
        // Glyph, gap and text are centred as one group. In a 100 px button with a 16 px glyph and
        // 40 px of text, left is (100 - 62) / 2 = 19 and the text starts at 41.
        const qreal left = (width() - (glyph.width() + (hasGlyph ? kTextGap : 0) + textW)) / 2.0;
        box = QRectF(QPointF(left, (height() - glyph.height()) / 2.0), glyph);
        p.setFont(font());
        p.setPen(ink);
        p.drawText(QRectF(box.right() + (hasGlyph ? kTextGap : 0), 0, textW + 1, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    // A glyph function takes precedence over a QIcon. The icon gets no ink; it shows only the
    // enabled or disabled state.
    if (m_glyph)
        m_glyph(p, box, ink);
    else if (!icon().isNull())
        icon().paint(&p, box.toAlignedRect(), Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

bool IconButton::event(QEvent *event)
{
    // The event arrives after the tooltip has changed, so this copies the new text, replacing an
    // accessible name set earlier.
    if (event->type() == QEvent::ToolTipChange)
        setAccessibleName(toolTip());
    return QAbstractButton::event(event);
}

void IconButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    settleTint();
    QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    settleTint();
    QAbstractButton::leaveEvent(event);
}

void IconButton::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // Repeats from a held key are accepted without a click, so holding Return clicks once and
        // the key does not travel on to a parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void IconButton::focusInEvent(QFocusEvent *event)
{
    const Qt::FocusReason reason = event->reason();
    m_focusRing = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void IconButton::changeEvent(QEvent *event)
{
    // Disabling sends the tint to 0 even under the pointer; m_hovered is kept, so enabling again
    // brings it back.
    if (event->type() == QEvent::EnabledChange) {
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        settleTint();
    }
    QAbstractButton::changeEvent(event);
}

void IconButton::settleTint()
{
    const qreal target = isEnabled() && (m_hovered || isDown()) ? 1.0 : 0.0;
    const int fade = look().fadeMs;
    // Stopped first so that a running fade cannot overwrite the value set below.
    m_tintAnim.stop();
    if (fade <= 0 || m_tint == target) {
        m_tint = target;
        update();
        return;
    }
    m_tintAnim.setDuration(fade);
    // Starts from the present tint, so a reversal does not jump: leaving at 0.4 fades from 0.4 to
    // 0, over the full duration.
    m_tintAnim.setStartValue(m_tint);
    m_tintAnim.setEndValue(target);
    m_tintAnim.start();
}

void IconButton::settleScale()
{
    const qreal pressed = look().pressedScale;
    const qreal target = isDown() ? pressed : 1.0;
    m_scaleAnim.stop();
    // A look without press scaling snaps to its target, so no animation runs for it.
    if (pressed == 1.0 || m_scale == target) {
        m_scale = target;
        update();
        return;
    }
    m_scaleAnim.setStartValue(m_scale);
    m_scaleAnim.setEndValue(target);
    m_scaleAnim.start();
}

} // namespace kv
