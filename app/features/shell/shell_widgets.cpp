#include "features/shell/shell_widgets.h"

#include "ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace kv {

namespace {

KvToken roleToken(TextRole role)
{
    switch (role) {
    case TextRole::Main: return &KvColors::text;
    case TextRole::Secondary: return &KvColors::textMuted;
    case TextRole::Muted: return &KvColors::textFaint;
    case TextRole::Faint: return &KvColors::textDim;
    case TextRole::Error: return &KvColors::danger;
    }
    return &KvColors::text;
}

} // namespace

QColor textColor(TextRole role)
{
    return KvTheme::kv().*roleToken(role);
}

QIcon plusIcon(const QColor &color, int size)
{
    const qreal dpr = 2;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
    const qreal m = size * 0.2;
    const qreal mid = size / 2.0;
    p.drawLine(QPointF(m, mid), QPointF(size - m, mid));
    p.drawLine(QPointF(mid, m), QPointF(mid, size - m));
    return QIcon(pixmap);
}

AddButton::AddButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setProperty("kvButton", QStringLiteral("filled"));
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(14, 14));
    followTheme(this, [this] { restyle(); });
}

void AddButton::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        restyle();
}

void AddButton::restyle()
{
    const KvColors &c = KvTheme::kv();
    const QColor color = isEnabled() ? c.onAccent : c.textDim;
    if (color == m_iconColor)
        return;
    m_iconColor = color;
    setIcon(plusIcon(color));
}

void styleLabel(QLabel *label, double px, TextRole role, QFont::Weight weight)
{
    label->setFont(kvFont(px, weight));
    themeText(label, roleToken(role));
}

} // namespace kv
