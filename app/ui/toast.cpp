/*
 * Shows one short message card at a time on the toast layer of a window's DialogHost. showToast
 * removes the card on screen, creates a ToastCard and starts the timer that deletes it. The card
 * animates its own entry and places itself again when the layer is resized. The current card and
 * timer are shared by the whole process, so a toast in one window also replaces one in another.
 */
#include "ui/toast.h"

#include "ui/chat_colors.h"
#include "ui/chat_fonts.h"
#include "ui/dialog_host.h"

#include <QClipboard>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

namespace kv {

namespace {

constexpr int kToastMs = 1600;
constexpr int kEntryMs = 180;
constexpr int kShadow = 8; // room around the card for its shadow

// Process-wide: the toast showing and its removal timer.
QPointer<ToastCard> g_current;
// Both are QPointers because the layer owns the card and the card owns the timer; if the layer is
// destroyed, they turn null by themselves.
QPointer<QTimer> g_timer;

} // namespace

QWidget *currentToast() { return g_current; }

ToastCard::ToastCard(const QString &message, QWidget *layer) : QWidget(layer), m_message(message)
{
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    layer->installEventFilter(this);
    auto *anim = new QVariantAnimation(this);
    anim->setDuration(kEntryMs);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_progress = v.toReal();
        update();
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    place();
}

// The sum mirrors the offsets in paintEvent: margin 14, icon 15, gap 8, text, margin 14. With a
// text 60 px wide and 16 px high the card is 111 x 34 and the widget, with its shadow room, 127 x
// 50. Change both places together.
QSize ToastCard::sizeHint() const
{
    const QFontMetrics fm(chatFont(12.5));
    const int w = 14 + 15 + 8 + fm.horizontalAdvance(m_message) + 14;
    const int h = qMax(15, fm.height()) + 2 * 9;
    return {w + 2 * kShadow, h + 2 * kShadow};
}

void ToastCard::place()
{
    const QWidget *layer = parentWidget();
    const QSize s = sizeHint();
    // The widget starts 8 px higher, at 56, so that the visible card begins at 64.
    setGeometry((layer->width() - s.width()) / 2, 64 - kShadow, s.width(), s.height());
}

bool ToastCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    // Only watches: the layer still has to handle its own resize.
    return false;
}

void ToastCard::paintEvent(QPaintEvent *)
{
    const ChatColors c = ChatColors::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_progress);
    QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // Slides down into place from 0.3 of its height above.
    p.translate(0, -(1.0 - m_progress) * 0.3 * card.height());
    // Elevation 6: a soft black shadow at 40 %, spread in a few rings.
    for (int i = 6; i >= 1; --i) {
        // The filled shapes overlap, so the shadow is darkest next to the card. The largest
        // reaches 6 + 2 = 8 px below it, which is all the room kShadow leaves.
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), 8 + i, 8 + i);
        p.fillPath(ring, QColor(0, 0, 0, int(0.4 * 255 / 10)));
    }
    QPainterPath path;
    path.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, c.raised);
    p.setPen(QPen(c.border, 1));
    p.drawPath(path);
    // Check mark in a circle, 15 px, success colour.
    const QRectF icon(card.left() + 14, card.center().y() - 7.5, 15, 15);
    p.setPen(QPen(c.ok, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(icon.adjusted(0.8, 0.8, -0.8, -0.8));
    const QPointF tick[] = {icon.topLeft() + QPointF(4.3, 7.8), icon.topLeft() + QPointF(6.6, 10.1),
                            icon.topLeft() + QPointF(10.8, 5.2)};
    p.drawPolyline(tick, 3);
    p.setFont(chatFont(12.5));
    p.setPen(c.text);
    p.drawText(QRectF(icon.right() + 8, card.top(), card.right() - icon.right() - 8, card.height()),
               Qt::AlignVCenter | Qt::AlignLeft, m_message);
}

void showToast(QWidget *context, const QString &message)
{
    if (!context || !context->window())
        return;
    DialogHost *host = DialogHost::of(context);
    QWidget *layer = host ? host->toastLayer() : nullptr;
    if (!layer)
        return;
    // Reached only once a layer is found, so a call that cannot show anything leaves the present
    // toast alone.
    if (g_timer) {
        g_timer->stop();
        g_timer->deleteLater();
    }
    if (g_current)
        delete g_current.data(); // removed at once, no exit animation
    auto *card = new ToastCard(message, layer);
    card->show();
    card->raise();
    g_current = card;
    auto *timer = new QTimer(card);
    timer->setObjectName(QStringLiteral("toastTimer"));
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    QPointer<ToastCard> mine(card);
    QObject::connect(timer, &QTimer::timeout, card, [mine] {
        // Acts only if this card is still the current one, and clears the shared pointer before
        // deleting it.
        if (mine && g_current == mine) {
            g_current = nullptr;
            delete mine.data();
        }
    });
    timer->start(kToastMs);
    g_timer = timer;
}

void copyToClipboard(QWidget *context, const QString &text)
{
    // Setting the clipboard emits change signals whose slots might delete context, so it is
    // guarded. The text is copied even when context is null or hidden.
    QPointer<QWidget> guard(context);
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    if (guard && guard->isVisible())
        showToast(guard, QStringLiteral("Copied"));
}

} // namespace kv
