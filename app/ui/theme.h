#pragma once
#include "kv_export.h"
#include "ui/kv_colors.h"

#include <QFont>
#include <QObject>
#include <QPalette>
#include <QProxyStyle>

#include <functional>

class QPainter;

namespace kv {

enum class Brightness { Light, Dark };

// A text style: font (size, weight, letter spacing), colour and line height as a factor of the
// font size (0 = the font's own).
struct KV_APP_EXPORT KvTextStyle {
    QFont font;
    QColor color;
    qreal lineHeight = 0;
};

// The complete look for one brightness: stock widgets get the palette and the proxy style,
// painted widgets read `colors`.
struct KV_APP_EXPORT KvThemeData {
    Brightness brightness = Brightness::Dark;
    KvColors colors;
    QPalette palette;
    QFont font; // body text
};

[[nodiscard]] KV_APP_EXPORT KvThemeData kvThemeData(Brightness brightness);

// Makes the theme the application's: palette, fonts and one KvStyle. Replaces any earlier one,
// then emits KvThemeSignal::changed.
KV_APP_EXPORT void applyKvTheme(const KvThemeData &theme);

// Announces a replaced theme. Widgets that paint with KvTheme::kv() in paintEvent and keep the
// application palette need nothing (the style switch repaints them); widgets that took colours when
// they were made (their own palette, icons drawn once, a ChatColors copy) follow with followTheme.
class KV_APP_EXPORT KvThemeSignal : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] static KvThemeSignal *instance();
Q_SIGNALS:
    // After the new style, palette and fonts are in place.
    void changed();
};

// The one way a widget follows the theme: colours are read when painting (KvTheme::kv() in
// paintEvent), or, for what is set once (a palette role, an icon drawn into a pixmap), through this
// subscription. Calls apply now and after every theme change, as long as context lives:
//   followTheme(this, [this] { m_icon->setIcon(glyph(KvTheme::kv().textMuted)); });
KV_APP_EXPORT QMetaObject::Connection followTheme(QObject *context, std::function<void()> apply);

// A theme colour by its role, as &KvColors::textMuted.
using KvToken = QColor KvColors::*;

// Gives widget's palette roles the theme's colours now and after every theme change. A later call
// replaces the token of a role it names; the widget keeps one subscription however often it is called.
KV_APP_EXPORT void themeRoles(QWidget *widget, std::initializer_list<std::pair<QPalette::ColorRole, KvToken>> roles);
// Its text (WindowText, Text and ButtonText) in token.
KV_APP_EXPORT void themeText(QWidget *widget, KvToken token);
// Its own background filled with token.
KV_APP_EXPORT void themeFill(QWidget *widget, KvToken token);

// The mark of the control that has the keyboard focus: a 2 px outline just inside box with the
// control's corner radius, in the accent colour (or in `color`, over an accent fill).
KV_APP_EXPORT void paintFocusRing(QPainter &p, const QRectF &box, qreal radius, const QColor &color = {});

// Sizes are logical pixels; fonts take points at 96 dpi.
[[nodiscard]] KV_APP_EXPORT QFont kvFont(qreal px, QFont::Weight weight = QFont::Normal);

[[nodiscard]] KV_APP_EXPORT KvTextStyle kvMono();
[[nodiscard]] KV_APP_EXPORT KvTextStyle kvSectionLabel();
[[nodiscard]] KV_APP_EXPORT KvTextStyle kvKeyHint(const QColor &color);

namespace KvTheme {
// The palette of the current theme; the dark palette when the theme was not made by kvThemeData.
[[nodiscard]] KV_APP_EXPORT const KvColors &kv();
} // namespace KvTheme

// The one proxy style over Fusion that draws stock controls with the tokens.
// Push buttons pick their look from the dynamic property "kvButton": "filled", "outlined" (default), "text",
// "danger" (a text button in the danger colour), "filledDanger" (white on the danger colour) or
// "outlinedDanger" (danger text, its border at half opacity).
class KV_APP_EXPORT KvStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit KvStyle(const KvColors &colors);
    [[nodiscard]] const KvColors &colors() const { return m_colors; }

    void polish(QWidget *widget) override;
    void unpolish(QWidget *widget) override;
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override;

private:
    KvColors m_colors;
};

} // namespace kv
