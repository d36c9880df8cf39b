#include "features/shell/shell_widgets.h"

#include "ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace kv {

namespace {

QColor roleColor(TextRole role)
{
    const KvColors &c = KvTheme::kv();
    switch (role) {
    case TextRole::Main: return c.text;
    case TextRole::Secondary: return c.textMuted;
    case TextRole::Muted: return c.textFaint;
    case TextRole::Faint: return c.textDim;
    case TextRole::Error: return c.danger;
    }
    return c.text;
}

// Re-colours its label whenever the application's palette changes (a theme switch).
class LabelTint : public QObject {
public:
    LabelTint(QLabel *label, TextRole role) : QObject(label), m_label(label), m_role(role)
    {
        label->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ApplicationPaletteChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
            apply();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void apply()
    {
        const QColor color = roleColor(m_role);
        if (m_label->palette().color(QPalette::WindowText) == color)
            return;
        QPalette p = m_label->palette();
        p.setColor(QPalette::WindowText, color);
        m_label->setPalette(p);
    }

    QLabel *m_label;
    TextRole m_role;
};

} // namespace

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
    restyle();
}

void AddButton::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::EnabledChange:
        restyle();
        break;
    default:
        break;
    }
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
    new LabelTint(label, role);
}

} // namespace kv
