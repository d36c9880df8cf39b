/*
 * Draws a shortcut text as a row of key caps, with slashes between alternatives. split breaks the
 * text into alternatives and keys, and layoutPieces gives each key or slash a rectangle from left
 * to right. sizeHint and paintEvent both use that layout, so the measured and the painted row
 * agree.
 */
#include "ui/key_caps.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace kv {

namespace {
constexpr qreal kCapHeight = 22;
constexpr qreal kCapMinWidth = 22;
constexpr qreal kCapPadding = 5;
constexpr qreal kCapGap = 3;
constexpr qreal kSlashSpace = 6;

QFont capFont()
{
    QFont f = kvMono().font;
    f.setPointSizeF(11.5 * 0.75);
    return f;
}

QStringList codePoints(const QString &s)
{
    // Goes through UCS-4 so that a character stored as a surrogate pair stays one cap instead of
    // two broken halves.
    QStringList out;
    for (const char32_t cp : s.toUcs4())
        out << QString::fromUcs4(&cp, 1);
    return out;
}

// "Ctrl+Shift+M" → Ctrl, Shift, M; a "+" right after a separator is the plus key itself.
QStringList keysOf(const QString &alternative)
{
    // Without a plus as separator each code point becomes a cap: "⌘K" gives ⌘ and K. A lone "+"
    // also ends here, as a key.
    if (alternative.size() < 2 || !alternative.contains(QLatin1Char('+')))
        return codePoints(alternative);
    QStringList keys;
    QString current;
    for (const QChar ch : alternative) {
        // In "Ctrl++" the first plus ends "Ctrl"; the second finds current empty, so it is kept as
        // a key.
        if (ch == QLatin1Char('+') && !current.isEmpty()) {
            keys << current;
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!current.isEmpty())
        keys << current;
    return keys;
}
} // namespace

KeyCaps::KeyCaps(QString shortcut, QWidget *parent)
    : QWidget(parent)
    , m_shortcut(std::move(shortcut))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KeyCaps::setShortcut(QString shortcut)
{
    m_shortcut = std::move(shortcut);
    updateGeometry();
    update();
}

QList<QStringList> KeyCaps::split(const QString &shortcut)
{
    QList<QStringList> out;
    if (shortcut.isEmpty())
        return out;
    // The spaces belong to the separator, so a slash can itself be a key: "Ctrl+/ / ?" gives Ctrl
    // and /, then ?.
    for (const QString &alternative : shortcut.split(QStringLiteral(" / "))) {
        const QStringList keys = keysOf(alternative);
        // Dropping empty alternatives avoids a slash with nothing beside it.
        if (!keys.isEmpty())
            out << keys;
    }
    return out;
}

QList<KeyCaps::Piece> KeyCaps::layoutPieces() const
{
    QList<Piece> pieces;
    const QFontMetricsF capMetrics(capFont());
    const QFontMetricsF slashMetrics(kvFont(11));
    qreal x = 0;
    for (const QStringList &keys : split(m_shortcut)) {
        if (!pieces.isEmpty()) {
            x += kSlashSpace;
            const qreal w = slashMetrics.horizontalAdvance(QLatin1Char('/'));
            pieces.append({QRectF(x, 0, w, kCapHeight), QStringLiteral("/"), true});
            x += w + kSlashSpace;
        }
        for (int i = 0; i < keys.size(); ++i) {
            if (i > 0)
                x += kCapGap;
            // Short labels share a square cap: text up to 12 px wide stays at 22, while 30 px of
            // text gets 40.
            const qreal w = std::max(kCapMinWidth, capMetrics.horizontalAdvance(keys[i]) + 2 * kCapPadding);
            pieces.append({QRectF(x, 0, w, kCapHeight), keys[i], false});
            x += w;
        }
    }
    return pieces;
}

QSize KeyCaps::sizeHint() const
{
    const QList<Piece> pieces = layoutPieces();
    if (pieces.isEmpty())
        return {0, 0};
    // Pieces run left to right, so the last right edge is the full width. Two minimum caps give 22
    // + 3 + 22 = 47. Rounding up keeps a fractional edge from being cut.
    return {int(std::ceil(pieces.last().rect.right())), int(kCapHeight)};
}

void KeyCaps::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (const Piece &piece : layoutPieces()) {
        if (piece.slash) {
            p.setFont(kvFont(11));
            p.setPen(c.textDim);
            p.drawText(piece.rect, Qt::AlignCenter, piece.text);
            continue;
        }
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.raisedHigh);
        // Half a pixel inwards, so the 1 px border is centred on whole pixels and stays inside the
        // piece.
        p.drawRoundedRect(piece.rect.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        p.setFont(capFont());
        p.setPen(c.textBody);
        p.drawText(piece.rect, Qt::AlignCenter, piece.text);
    }
}

} // namespace kv
