/*
 * Turns a set of KvColors into the look of the whole application and keeps widgets in step when
 * that set is replaced. kvThemeData builds the palette and body font, and applyKvTheme installs
 * them with a new KvStyle before it emits KvThemeSignal::changed. The installed KvStyle holds the
 * current colours, and KvTheme::kv reads them from there, so painting code gets the new set at its
 * next paint. Colours set once are renewed by followTheme callbacks, which run on that signal, or
 * by the ThemeRoles child that themeRoles puts under a widget. KvStyle draws buttons, fields,
 * menus and focus rings itself and leaves the rest to Fusion.
 */
#include "ui/theme.h"

#include "ui/rounded_panel.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace kv {

// Starts from the application font, so its family carries over and only size and weight are set
// here. The factor 0.75 turns pixels into points: 13.5 px gives 10.125 pt.
QFont kvFont(qreal px, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPointSizeF(px * 0.75);
    f.setWeight(weight);
    return f;
}

KvTextStyle kvMono()
{
    QFont f = kvFont(11);
    // The Mac faces first; here the fallback is the packaged DejaVu Sans Mono.
    f.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("DejaVu Sans Mono"),
                   QStringLiteral("monospace")});
    // The hint and the fixed pitch steer font matching to a monospaced face when none of the
    // families is installed.
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return {f, KvTheme::kv().text, 1.3};
}

KvTextStyle kvSectionLabel()
{
    QFont f = kvFont(10.5, QFont::Medium);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.84);
    return {f, KvTheme::kv().textDim, 0};
}

KvTextStyle kvKeyHint(const QColor &color)
{
    KvTextStyle s = kvMono();
    s.font.setPointSizeF(10.5 * 0.75);
    s.font.setLetterSpacing(QFont::AbsoluteSpacing, 2.5);
    s.color = color;
    return s;
}

// The reference points into the installed KvStyle, and QApplication::setStyle deletes the style it
// replaces. Fetch it anew in each paint or callback, and copy the colours if they must outlast a
// theme change.
const KvColors &KvTheme::kv()
{
    if (const auto *style = qobject_cast<const KvStyle *>(QApplication::style()))
        return style->colors();
    return KvColors::dark();
}

namespace {

QPalette paletteFor(const KvColors &c)
{
    QPalette p;
    const auto all = [&p](QPalette::ColorRole role, const QColor &color) { p.setColor(role, color); };
    all(QPalette::Window, c.bg);
    all(QPalette::WindowText, c.text);
    all(QPalette::Base, c.bg);
    all(QPalette::AlternateBase, c.panel);
    all(QPalette::ToolTipBase, c.surface);
    all(QPalette::ToolTipText, c.text);
    all(QPalette::PlaceholderText, c.textDim);
    all(QPalette::Text, c.text);
    all(QPalette::Button, c.raised);
    all(QPalette::ButtonText, c.textMuted);
    all(QPalette::BrightText, Qt::white);
    all(QPalette::Light, c.raisedHigh);
    all(QPalette::Midlight, c.raised);
    all(QPalette::Mid, c.surface);
    all(QPalette::Dark, c.panel);
    all(QPalette::Shadow, QColor(0, 0, 0, 120));
    all(QPalette::Highlight, c.accent);
    all(QPalette::HighlightedText, c.onAccent);
    all(QPalette::Link, c.accent);
    all(QPalette::LinkVisited, c.accent);
    // Has to follow the calls above: setColor without a group writes the active, inactive and
    // disabled groups alike and would overwrite an earlier disabled colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.textDim);
    return p;
}

// Reads the property at each call, so a changed kvButton shows at the next repaint. An unknown
// value is returned as it is and ends in the last branch of drawPrimitive and drawControl, which
// gives the outlined look.
QString buttonKind(const QWidget *w)
{
    const QVariant v = w ? w->property("kvButton") : QVariant();
    return v.isValid() ? v.toString() : QStringLiteral("outlined");
}

} // namespace

// A 2 px pen straddles its path, so the path moves in by 1 px to keep the whole stroke inside box.
// The radius shrinks with it so the corners stay parallel: a 100 x 32 box with radius 8 gets a 98
// x 30 path with radius 7. The radius stops at 0 for square boxes.
void paintFocusRing(QPainter &p, const QRectF &box, qreal radius, const QColor &color)
{
    // Callers go on with the same painter, as ToggleSwitch does for its knob, so pen, brush and
    // hints are put back.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color.isValid() ? color : KvTheme::kv().accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), std::max<qreal>(radius - 1, 0), std::max<qreal>(radius - 1, 0));
    p.restore();
}

namespace {

// Sliders, drop-downs and spin boxes take a wheel turn only while they have the focus; otherwise
// it scrolls the page under them instead of changing (and saving) the value.
class WheelGuard : public QObject {
public:
    // One filter serves all guarded widgets. It is never deleted, so it stays valid while one
    // KvStyle gives way to the next.
    static WheelGuard *instance()
    {
        static auto *guard = new WheelGuard;
        return guard;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The cast relies on KvStyle::polish installing the filter on widgets alone. Returning
        // true keeps the widget's own wheel handler from running.
        if (event->type() == QEvent::Wheel && !static_cast<QWidget *>(watched)->hasFocus()) {
            event->ignore(); // handed on to the scrolling parent
            return true;
        }
        return false;
    }
};

bool takesWheelValue(const QWidget *widget)
{
    // A scroll bar is a slider too, but the wheel is what it is for: the page's own bar scrolls it.
    if (qobject_cast<const QScrollBar *>(widget))
        return false;
    return qobject_cast<const QAbstractSlider *>(widget) || qobject_cast<const QComboBox *>(widget)
        || qobject_cast<const QAbstractSpinBox *>(widget);
}

} // namespace

// Only assembles the data; nothing on screen changes until applyKvTheme gets it. The colours must
// be chosen before paletteFor reads them.
KvThemeData kvThemeData(Brightness brightness)
{
    KvThemeData t;
    t.brightness = brightness;
    t.colors = brightness == Brightness::Dark ? KvColors::dark() : KvColors::light();
    t.palette = paletteFor(t.colors);
    t.font = kvFont(13.5);
    return t;
}

// The order matters. The style goes in first because KvTheme::kv reads from it; QApplication owns
// it and deletes the one before. The general font precedes the per-class fonts, since setting it
// clears those and kvFont derives each of them from it. The signal comes last because its
// subscribers read the new colours at once.
void applyKvTheme(const KvThemeData &theme)
{
    QApplication::setStyle(new KvStyle(theme.colors));
    QApplication::setPalette(theme.palette);
    QApplication::setFont(theme.font);
    QApplication::setFont(kvFont(12.5, QFont::Medium), "QAbstractButton");
    QApplication::setFont(kvFont(13), "QLineEdit");
    QApplication::setFont(kvFont(13), "QPlainTextEdit");
    QApplication::setFont(kvFont(12.5), "QMenu");
    QApplication::setFont(kvFont(12.5), "QComboBox");
    QApplication::setFont(kvFont(11.5), "QTipLabel");
    Q_EMIT KvThemeSignal::instance()->changed();
}

KvThemeSignal *KvThemeSignal::instance()
{
    static auto *signal = new KvThemeSignal;
    return signal;
}

// Runs apply before connecting, because the move hands it over to the connection. With context as
// the receiver, Qt drops the connection when context is destroyed, so apply may capture it. Each
// call adds another subscription; the returned connection lets a caller end one earlier.
QMetaObject::Connection followTheme(QObject *context, std::function<void()> apply)
{
    apply();
    return QObject::connect(KvThemeSignal::instance(), &KvThemeSignal::changed, context, std::move(apply));
}

namespace {

// The palette roles a widget takes from the theme; a child of the widget, so it dies with it.
class ThemeRoles : public QObject {
public:
    explicit ThemeRoles(QWidget *widget) : QObject(widget), m_widget(widget)
    {
        setObjectName(QStringLiteral("kvThemeRoles"));
        QObject::connect(KvThemeSignal::instance(), &KvThemeSignal::changed, this, [this] { apply(); });
    }

    // Finds the object by its name. The class has no Q_OBJECT, so the type cannot tell it from
    // other children and the name must stay reserved for it. Searching direct children only keeps
    // a nested widget's own ThemeRoles from being picked up.
    static ThemeRoles *of(QWidget *widget)
    {
        if (auto *found = widget->findChild<ThemeRoles *>(QStringLiteral("kvThemeRoles"), Qt::FindDirectChildrenOnly))
            return found;
        return new ThemeRoles(widget);
    }

    // Keeps at most one entry per role and changes the list alone; the widget sees the new colour
    // with the next apply().
    void set(QPalette::ColorRole role, KvToken token)
    {
        for (auto &entry : m_roles) {
            if (entry.first == role) {
                entry.second = token;
                return;
            }
        }
        m_roles.append({role, token});
    }

    // Starts from the widget's present palette, so roles that are not listed keep their colours.
    // The list holds tokens instead of colours, which lets the same entry give the new theme's
    // colour each time. setColor writes every group, so a listed role looks the same on a disabled
    // widget.
    void apply()
    {
        const KvColors &c = KvTheme::kv();
        QPalette p = m_widget->palette();
        for (const auto &[role, token] : m_roles)
            p.setColor(role, c.*token);
        m_widget->setPalette(p);
    }

private:
    // A plain pointer is enough: the widget is the parent and deletes this object, which also ends
    // the subscription.
    QWidget *m_widget;
    QList<std::pair<QPalette::ColorRole, KvToken>> m_roles;
};

} // namespace

// Records all roles before applying, so one call causes one palette change.
void themeRoles(QWidget *widget, std::initializer_list<std::pair<QPalette::ColorRole, KvToken>> roles)
{
    ThemeRoles *bound = ThemeRoles::of(widget);
    for (const auto &[role, token] : roles)
        bound->set(role, token);
    bound->apply();
}

// Labels draw with WindowText, edit fields with Text and buttons with ButtonText, so one call
// suits them all. QPushButton is the exception: KvStyle::drawControl picks its label colour by
// kind.
void themeText(QWidget *widget, KvToken token)
{
    themeRoles(widget, {{QPalette::WindowText, token}, {QPalette::Text, token}, {QPalette::ButtonText, token}});
}

void themeFill(QWidget *widget, KvToken token)
{
    // Without this Qt would not fill a plain child widget, and the Window colour set below would
    // not show.
    widget->setAutoFillBackground(true);
    themeRoles(widget, {{QPalette::Window, token}});
}

// The proxy takes ownership of the Fusion style. The colours are copied, so the KvThemeData given
// to applyKvTheme need not outlive that call.
KvStyle::KvStyle(const KvColors &colors)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    , m_colors(colors)
{
}

void KvStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (takesWheelValue(widget)) {
        // Drops the wheel from the focus policy. Under Qt::WheelFocus a wheel turn would first
        // give the widget the focus, and WheelGuard would then let it change the value. Widgets
        // that take no focus keep their policy.
        if (widget->focusPolicy() != Qt::NoFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        widget->installEventFilter(WheelGuard::instance());
    }
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        button->setAttribute(Qt::WA_Hover);
        // Checked only while polishing, so "filled" must be set before the button is first shown
        // to get the 13 px font instead of the 12.5 px one. The colours follow the property at any
        // repaint.
        if (buttonKind(button) == QLatin1String("filled"))
            button->setFont(kvFont(13, QFont::Medium));
    } else if (auto *menu = qobject_cast<QMenu *>(widget)) {
        // Menus stand on surface instead of the window's bg, and mark the current item with
        // accentSoft under normal text instead of the palette's accent with onAccent.
        QPalette p = menu->palette();
        p.setColor(QPalette::Window, m_colors.surface);
        p.setColor(QPalette::Base, m_colors.surface);
        p.setColor(QPalette::Highlight, m_colors.accentSoft);
        p.setColor(QPalette::HighlightedText, m_colors.text);
        p.setColor(QPalette::ButtonText, m_colors.text);
        p.setColor(QPalette::WindowText, m_colors.text);
        menu->setPalette(p);
    }
}

void KvStyle::unpolish(QWidget *widget)
{
    // Undoes polish, so the focus rule for the wheel does not stay behind under another style. On
    // a switch to a new KvStyle its polish installs the same filter again.
    if (takesWheelValue(widget))
        widget->removeEventFilter(WheelGuard::instance());
    QProxyStyle::unpolish(widget);
}

int KvStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                       QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return 500;
    if (hint == SH_LineEdit_PasswordCharacter)
        return 0x2022; // "•"
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

// Adjusts the size Fusion works out. A push button of 80 x 24 becomes 96 x 32, while one of 80 x
// 40 keeps its height and becomes 96 x 40.
QSize KvStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                const QWidget *widget) const
{
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_PushButton)
        return {s.width() + 16, std::max(s.height(), 32)}; // room inside the rounded frame
    if (type == CT_MenuItem) {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
        // Separators keep the height Fusion gives them; other items get exactly 32 px.
        if (item && item->menuItemType != QStyleOptionMenuItem::Separator)
            s.setHeight(32);
    }
    return s;
}

void KvStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                            const QWidget *widget) const
{
    const QRectF r = option->rect;
    const bool hovered = option->state & State_MouseOver;
    const bool enabled = option->state & State_Enabled;
    switch (element) {
    case PE_PanelButtonCommand: {
        const QString kind = buttonKind(widget);
        const bool focused = (option->state & State_HasFocus) && enabled;
        if (kind == QLatin1String("filled")) {
            QColor fill = m_colors.accent;
            if (!enabled)
                fill.setAlphaF(0.38);
            paintRoundedBox(*painter, r, 9, fill, {});
            // The hover colour is a layer over the fill, so it has to be painted second.
            if (hovered && enabled)
                paintRoundedBox(*painter, r, 9, m_colors.hover, {});
        } else if (kind == QLatin1String("filledDanger")) {
            QColor fill = m_colors.danger;
            if (!enabled)
                fill.setAlphaF(0.38);
            paintRoundedBox(*painter, r, 9, fill, {});
            if (hovered && enabled)
                paintRoundedBox(*painter, r, 9, m_colors.hover, {});
        } else if (kind == QLatin1String("outlinedDanger")) {
            QColor line = m_colors.danger;
            line.setAlphaF(0.5);
            paintRoundedBox(*painter, r, 8, hovered && enabled ? m_colors.hover : QColor(), line);
        } else if (kind == QLatin1String("tonal")) {
            // The accent tint, a quieter companion of a filled button.
            QColor fill = m_colors.accentSoft;
            // Halves the alpha accentSoft already has, where the solid fills get a fixed 0.38: 0.2
            // would become 0.1.
            if (!enabled)
                fill.setAlphaF(fill.alphaF() * 0.5);
            paintRoundedBox(*painter, r, 9, fill, {});
            if (hovered && enabled)
                paintRoundedBox(*painter, r, 9, m_colors.hover, {});
        } else if (kind == QLatin1String("text") || kind == QLatin1String("danger")) {
            if (hovered && enabled)
                paintRoundedBox(*painter, r, 8, m_colors.hover, {});
        } else {
            paintRoundedBox(*painter, r, 8, hovered && enabled ? m_colors.hover : QColor(), m_colors.border);
        }
        if (focused) {
            // Over a filled button the ring sits inside, in the text colour, so it shows on the fill.
            const bool filled = kind == QLatin1String("filled") || kind == QLatin1String("filledDanger");
            // The ring is inset by 2 px, so its radius is the fill's 9 less 2.
            if (filled)
                paintFocusRing(*painter, r.adjusted(2, 2, -2, -2), 7, kind == QLatin1String("filled") ? m_colors.onAccent : QColor(Qt::white));
            else
                paintFocusRing(*painter, r, 8);
        }
        return;
    }
    case PE_FrameFocusRect:
        // Check boxes, tool buttons and list rows: the accent ring around what has the focus.
        paintFocusRing(*painter, r, 4);
        return;
    case PE_PanelLineEdit:
    case PE_FrameLineEdit: {
        // The ring takes the place of the border, so the two outlines are not drawn over each
        // other.
        if (option->state & State_HasFocus)
            paintFocusRing(*painter, r, 8);
        else
            paintRoundedBox(*painter, r, 8, {}, m_colors.border);
        return;
    }
    case PE_PanelTipLabel:
        painter->fillRect(option->rect, m_colors.surface);
        paintRoundedBox(*painter, r, 6, {}, m_colors.border);
        return;
    case PE_PanelMenu:
    case PE_FrameMenu:
        painter->fillRect(option->rect, m_colors.surface);
        paintRoundedBox(*painter, r, 0, {}, m_colors.border);
        return;
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void KvStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                          const QWidget *widget) const
{
    if (element == CE_PushButtonLabel) {
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
            // The option is const, so the colour goes into a copy, and Fusion still lays out text
            // and icon. The kinds here must match those in drawPrimitive, or label and panel would
            // disagree.
            QStyleOptionButton copy = *button;
            const QString kind = buttonKind(widget);
            QColor fg = kind == QLatin1String("filled") ? m_colors.onAccent
                : kind == QLatin1String("text") || kind == QLatin1String("tonal") ? m_colors.accent
                : kind == QLatin1String("danger") || kind == QLatin1String("outlinedDanger") ? m_colors.danger
                : kind == QLatin1String("filledDanger") ? QColor(Qt::white)
                                                        : m_colors.textMuted;
            // Comes after the choice by kind, so a disabled button has a dim label whatever its
            // kind.
            if (!(option->state & State_Enabled))
                fg = m_colors.textDim;
            copy.palette.setColor(QPalette::ButtonText, fg);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void KvStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                 const QWidget *widget) const
{
    // Fusion paints first, so that the ring lies on top of the control.
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // Fusion marks these only after a Tab, and faintly; the ring shows whenever they have the focus.
    const bool focused = (option->state & State_HasFocus) && (option->state & State_Enabled);
    if (focused && (control == CC_ComboBox || control == CC_Slider))
        paintFocusRing(*painter, option->rect, control == CC_ComboBox ? 6 : 4);
}

} // namespace kv
