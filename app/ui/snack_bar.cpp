/*
 * Shows a message as a child of the toast layer that the context's dialog host provides.
 * showSnackBar clears the earlier bars, then adds one with its own timer. A bar on its way out is
 * marked kvLeaving, hidden and deleted later; it stays a child until then, so currentSnackBar
 * skips marked bars. place measures the text and paintEvent draws it, and the two must agree on
 * font and padding.
 */
#include "ui/snack_bar.h"

#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace kv {

namespace {

constexpr int kMaxTextWidth = 560;
constexpr int kPadX = 16;
constexpr int kPadY = 13;
constexpr int kBottom = 24;

// Null without a context or a dialog host; the callers then return without doing anything.
QWidget *layerOf(QWidget *context)
{
    if (!context || !context->window())
        return nullptr;
    DialogHost *host = DialogHost::of(context);
    return host ? host->toastLayer() : nullptr;
}

QFont barFont() { return kvFont(13); }

} // namespace

SnackBar::SnackBar(const QString &message, QWidget *layer) : QWidget(layer), m_message(message)
{
    setObjectName(QStringLiteral("snackBar"));
    // Clicks go through to whatever lies under the bar.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    // A child gets no event when its parent is resized, so the bar watches the layer to keep its
    // place.
    layer->installEventFilter(this);
    place();
}

QRect SnackBar::textRect(int width) const
{
    const QFontMetrics fm(barFont());
    // The height of 10000 is only a generous bound; the result is the extent of the wrapped
    // message.
    return fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, m_message);
}

void SnackBar::place()
{
    const QWidget *layer = parentWidget();
    // The text width left after the outer gaps and the padding: a layer of 400 gives 400 - 48 - 32
    // = 320, one of 1000 gives 920 and is capped at 560. The floor of 80 applies below a layer
    // width of 160.
    const int room = std::max(80, std::min(kMaxTextWidth, layer->width() - 2 * kBottom - 2 * kPadX));
    const QRect text = textRect(room);
    // Short messages still get a bar of 120 + 32 = 152 px.
    const int w = std::max(text.width(), 120) + 2 * kPadX;
    const int h = text.height() + 2 * kPadY;
    setGeometry((layer->width() - w) / 2, layer->height() - kBottom - h, w, h);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    // False lets the layer handle the event as usual.
    return false;
}

void SnackBar::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, c.surface);
    p.setPen(QPen(c.border, 1));
    p.drawPath(path);
    p.setFont(barFont());
    p.setPen(c.text);
    // Takes off the padding that place added around the measured text.
    p.drawText(rect().adjusted(kPadX, kPadY, -kPadX, -kPadY), Qt::TextWordWrap | Qt::AlignVCenter | Qt::AlignLeft,
               m_message);
}

SnackBar *currentSnackBar(QWidget *context)
{
    QWidget *layer = layerOf(context);
    if (!layer)
        return nullptr;
    const auto bars = layer->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar *bar : bars) {
        if (!bar->property("kvLeaving").toBool())
            return bar;
    }
    return nullptr;
}

void removeSnackBars(QWidget *context)
{
    QWidget *layer = layerOf(context);
    if (!layer)
        return;
    const auto bars = layer->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar *bar : bars) {
        // deleteLater acts only once control is back in the event loop; the mark hides the bar
        // from currentSnackBar until then.
        bar->setProperty("kvLeaving", true);
        bar->hide();
        bar->deleteLater();
    }
}

void showSnackBar(QWidget *context, const QString &message)
{
    QWidget *layer = layerOf(context);
    if (!layer)
        return;
    // Has to come before the new bar is created, or that one would be removed too.
    removeSnackBars(context);
    auto *bar = new SnackBar(message, layer);
    bar->show();
    bar->raise();
    // A child of the bar, so a bar removed early takes its timer along and no timeout reaches a
    // deleted bar.
    auto *timer = new QTimer(bar);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, bar, [bar] {
        bar->setProperty("kvLeaving", true);
        bar->hide();
        bar->deleteLater();
    });
    timer->start(SnackBar::kShowMs);
}

} // namespace kv
