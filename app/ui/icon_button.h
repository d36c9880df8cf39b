#pragma once
#include "kv_export.h"

#include <QAbstractButton>
#include <QColor>
#include <QVariantAnimation>

#include <functional>

namespace kv {

struct KvColors;

// The looks the app's small glyph buttons share. Each has a hover tint; radius 6 unless round.
enum class IconLook {
    hoverOnly,    // the glyph paints in its own colour
    muted,        // a muted glyph
    mutedRound,   // a muted glyph in a circle, dim while disabled
    faintRound,   // a faint glyph in a circle
    lifting,      // a muted glyph that turns to the text colour on hover, dim while disabled
    liftingRound, // the same in a circle
    faintLifting, // a faint glyph that turns to the text colour on hover, half dim while disabled
};

// A small painted button: a glyph (or a QIcon) with optional text, a hover tint and a press look.
// Tab reaches it, Space, Enter and Return press it; a click does not take the focus from the
// field the user types in. The tooltip is also its accessible name.
class KV_APP_EXPORT IconButton : public QAbstractButton {
    Q_OBJECT
public:
    // Colours and shape; an invalid colour means "none" (or, for the inks, the plain ink).
    struct Look {
        QColor ink;
        QColor hoverInk;
        QColor disabledInk;
        QColor checkedInk;
        QColor fill;        // always under the glyph
        QColor hoverFill;   // over no fill: the hover colour fades in by its alpha
        QColor pressedFill; // while held down
        QColor checkedFill;
        QColor border;      // 1 px
        qreal radius = 6;
        bool round = false;         // an ellipse instead of a rounded rectangle
        qreal inset = 0;            // of the fill and border from the edges
        qreal disabledOpacity = 1;  // of the whole button while disabled
        qreal pressedScale = 1;     // the button shrinks to this while held down
        int fadeMs = 0;             // the hover tint fades in and out over this
    };
    // Draws into box (the glyph box centred in the button, or the whole button) in ink.
    using Glyph = std::function<void(QPainter &p, const QRectF &box, const QColor &ink)>;

    explicit IconButton(QWidget *parent = nullptr);

    void setGlyph(Glyph glyph, QSizeF box = {});
    void setLook(const Look &look);
    // Read at every paint, for buttons that follow the theme or their own state.
    void setLook(std::function<Look()> look);
    // A shared look in the colours of the theme at every paint.
    void setLook(IconLook preset);
    [[nodiscard]] Look look() const { return m_lookSource ? m_lookSource() : m_look; }

    [[nodiscard]] bool isHovered() const { return m_hovered; }
    [[nodiscard]] QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void settleTint();
    void settleScale();
    [[nodiscard]] QRectF glyphBox(const QRectF &content) const;

    Glyph m_glyph;
    QSizeF m_glyphBox;
    Look m_look;
    std::function<Look()> m_lookSource;
    bool m_hovered = false;
    bool m_focusRing = false; // focus came from the keyboard, not from a window becoming active
    qreal m_tint = 0; // 0 idle … 1 hovered or held
    qreal m_scale = 1;
    QVariantAnimation m_tintAnim;
    QVariantAnimation m_scaleAnim;
};

// A shared look in the theme's colours now, or in colors; a starting point for a button's own look.
[[nodiscard]] KV_APP_EXPORT IconButton::Look iconLook(IconLook preset);
[[nodiscard]] KV_APP_EXPORT IconButton::Look iconLook(IconLook preset, const KvColors &colors);

} // namespace kv
