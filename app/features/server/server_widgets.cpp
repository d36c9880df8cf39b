/*
 * Makes the small widgets the server views share, and asks their yes-or-no question. Colours are
 * passed as a role or looked up in the current theme rather than stored, so the widgets can be
 * recoloured when the theme changes.
 */
#include "features/server/server_widgets.h"
#include "ui/question_card.h"

#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

QLabel *serverText(const QString &text, qreal px, QColor KvColors::*role, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(kvFont(px));
    themeText(l, role);
    return l;
}

QPushButton *smallButton(const QString &text, const QString &name, ServerGlyph glyph)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kvButton", QStringLiteral("text"));
    b->setFont(kvFont(12));
    // A button without a glyph needs no theme hook, since it has no picture to recolour.
    if (glyph != ServerGlyph::none)
        followTheme(b, [b, glyph] { b->setIcon(serverGlyphIcon(glyph, KvTheme::kv().accent)); });
    return b;
}

QWidget *glyphLabel(ServerGlyph glyph, QColor KvColors::*role, const QString &name)
{
    auto *l = new QLabel;
    l->setObjectName(name);
    l->setFixedSize(16, 16);
    // The role is a pointer to a KvColors member, resolved against the current theme on each run;
    // a captured QColor would keep the old theme's colour.
    followTheme(l, [l, glyph, role] { l->setPixmap(serverGlyphIcon(glyph, KvTheme::kv().*role).pixmap(16, 16)); });
    return l;
}

void dressRoundButton(IconButton *button, ServerGlyph glyph, int px, qreal glyphPx)
{
    button->setFixedSize(px, px);
    button->setLook(IconLook::mutedRound);
    // The ink comes from the button at paint time, so its state can change the glyph's colour.
    button->setGlyph([glyph](QPainter &p, const QRectF &b, const QColor &ink) { paintServerGlyph(p, glyph, b, ink); },
                     QSizeF(glyphPx, glyphPx));
}

// The strings are taken by value because a coroutine outlives the caller's full expression, and
// references could dangle after the first suspension. The host is looked up before that point, so
// context isn't touched afterwards.
QCoro::Task<bool> askToConfirm(QWidget *context, QString title, QString body)
{
    ConfirmQuestion question{.title = std::move(title),
                             .text = std::move(body),
                             .confirmLabel = QStringLiteral("Continue"),
                             .confirmValue = QStringLiteral("continue"),
                             .cancelKind = QStringLiteral("outlined")};
    DialogHost *host = DialogHost::of(context);
    co_return co_await askConfirm(host, std::move(question));
}

} // namespace kv
