#include "ui/button_spinner.h"

#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace kv {

ButtonSpinner::ButtonSpinner(QPushButton *button, std::function<QColor()> ink)
    : QObject(button), m_button(button), m_ink(std::move(ink))
{
    setObjectName(QStringLiteral("buttonSpinner"));
    m_timer.setInterval(33);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        showFrame();
    });
}

void ButtonSpinner::setIdleIcon(const QIcon &icon)
{
    m_idleIcon = icon;
    if (!m_running && m_button)
        m_button->setIcon(icon);
}

void ButtonSpinner::setRunning(bool running)
{
    if (running == m_running || !m_button)
        return;
    m_running = running;
    const bool inLabel = m_idleIcon.isNull();
    if (running) {
        if (inLabel) {
            // The arc stands where the label was: hold the idle size while the label is away.
            m_button->setFixedSize(m_button->isVisible() ? m_button->size() : m_button->sizeHint());
            m_idleText = m_button->text();
            m_button->setText(QString());
        }
        showFrame();
        m_timer.start();
    } else {
        m_timer.stop();
        m_button->setIcon(m_idleIcon);
        if (inLabel) {
            m_button->setText(m_idleText);
            m_button->setMinimumSize(0, 0);
            m_button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        }
    }
}

void ButtonSpinner::showFrame()
{
    if (!m_button)
        return;
    const QSize size = m_button->iconSize();
    const qreal dpr = m_button->devicePixelRatioF();
    QPixmap pix(size * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_ink(), 1.6, Qt::SolidLine, Qt::RoundCap));
    // A 14 px circle centred in the icon's box.
    const QRectF box((size.width() - 14) / 2.0, (size.height() - 14) / 2.0, 14, 14);
    p.drawArc(box.adjusted(1, 1, -1, -1), -m_angle * 16, 270 * 16);
    p.end();
    // The button is often disabled while it runs: the arc keeps its colour then too.
    QIcon icon;
    icon.addPixmap(pix, QIcon::Normal);
    icon.addPixmap(pix, QIcon::Disabled);
    m_button->setIcon(icon);
}

} // namespace kv
