/*
 * Builds two dialog cards, one with a zoomable picture and one with an attachment's extracted
 * text, and opens them through the DialogHost found for a context widget. The picture is decoded
 * on a worker pool first, so that path checks again that the context is alive before it uses it.
 * The card works out how large the view may be, and the view then derives its own fitting scale,
 * which later zooming is measured against.
 */
#include "features/chat/transcript/attachment_dialogs.h"

#include "core/async/work_pool.h"
#include "ui/chat_fonts.h"
#include "ui/thumbnail_loader.h"
#include "ui/theme.h"

#include <QCoro/QCoroFuture>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent>

#include <cmath>

namespace kv {

namespace {
constexpr int kLongestDecoded = 4096; // enough for an 8× zoom of a large window, not a camera's full frame
const QString kNoText = QStringLiteral("No text was extracted from this file.");
} // namespace

ZoomableImageView::ZoomableImageView(const QImage &image, QSize viewSize, QWidget *parent) : QGraphicsView(parent)
{
    setObjectName(QStringLiteral("imageView"));
    auto *scene = new QGraphicsScene(this);
    auto *item = scene->addPixmap(QPixmap::fromImage(image));
    item->setTransformationMode(Qt::SmoothTransformation);
    setScene(scene);
    setFrameShape(QFrame::NoFrame);
    // The bars are hidden, but hand dragging still pans by moving their values.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragMode(QGraphicsView::ScrollHandDrag);
    // zoomBy holds the point under the pointer itself; an anchor applied by the view would move
    // the picture a second time.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setRenderHint(QPainter::SmoothPixmapTransform);
    setBackgroundBrush(Qt::NoBrush);
    setStyleSheet(QStringLiteral("background: transparent"));
    setFixedSize(viewSize);
    // The smaller ratio shows the whole picture: 4000×3000 in an 800×600 view gives 0.2. A null
    // image keeps 1.0, which avoids dividing by its zero size.
    if (!image.isNull())
        m_fit = qMin(qreal(viewSize.width()) / image.width(), qreal(viewSize.height()) / image.height());
    setTransform(QTransform::fromScale(m_fit, m_fit));
    centerOn(item);
}

// Scaling is uniform and nothing rotates, so m11 is the full scale: 0.8 with a fit of 0.2 is a
// zoom of 4.
qreal ZoomableImageView::zoom() const { return transform().m11() / m_fit; }

void ZoomableImageView::zoomBy(qreal factor, QPointF at)
{
    // The target is clamped first and the step derived from it, so a zoom lands exactly on a
    // limit: at 6 with factor 2 the target is 8 and the step 1.33. At a limit the step is 1 and
    // nothing moves.
    const qreal target = qBound(1.0, zoom() * factor, 8.0);
    const qreal step = target / zoom();
    if (qFuzzyCompare(step, 1.0))
        return;
    // Keep the scene point under the pointer where it is.
    const QPointF before = mapToScene(at.toPoint());
    scale(step, step);
    const QPointF after = mapToScene(at.toPoint());
    const QPointF shift = after - before;
    // translate works in scene units. If the pointer was over x = 100 and is over 80 after
    // scaling, a shift of -20 brings 100 back under it.
    translate(shift.x(), shift.y());
    // Back at the fitted size, any offset left from zooming around a point is dropped.
    if (qFuzzyCompare(target, 1.0))
        centerOn(sceneRect().center());
}

void ZoomableImageView::wheelEvent(QWheelEvent *event)
{
    const qreal delta = event->angleDelta().y();
    // A purely horizontal wheel movement is left for a parent to handle.
    if (delta == 0) {
        event->ignore();
        return;
    }
    // A usual notch of 120 gives about 1.2, and -120 about 0.84. Because it is a power, many small
    // deltas multiply up to the same zoom as one large one.
    zoomBy(std::pow(1.0015, delta), event->position());
    event->accept();
}

ImageDialogCard::ImageDialogCard(const QString &name, const QImage &image, QSize maxSize, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("imageDialog"));
    auto *layout = new QVBoxLayout(this);
    // 12 px around the name; the picture keeps the same margin so the card's corners stay round.
    layout->setContentsMargins(12, 0, 12, 12);
    layout->setSpacing(0);
    auto *title = new QLabel(name, this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(13.5, QFont::Medium));
    title->setContentsMargins(0, 12, 0, 12);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    const int titleH = title->sizeHint().height();
    // The side margins take 24, and the bottom margin 12 besides the title: 1000×800 with a title
    // 40 high leaves 976×748. The minimums keep the view usable in a tiny window.
    const QSize room(qMax(160, maxSize.width() - 24), qMax(120, maxSize.height() - titleH - 12));
    QSize view = image.size();
    if (view.isEmpty())
        view = QSize(160, 120);
    // The box is never larger than the picture, so this only shrinks: 4000×3000 in 976×748 becomes
    // 976×732, while 100×50 stays as it is.
    view.scale(view.boundedTo(room), Qt::KeepAspectRatio);
    // A narrow picture gets a wider view without being enlarged: 100×50 in a 240×50 view still
    // fits at scale 1, because the height decides.
    view = view.expandedTo(QSize(qMin(room.width(), 240), 0));
    layout->addWidget(new ZoomableImageView(image, view, this));
}

ExtractedTextCard::ExtractedTextCard(const Attachment &attachment, QWidget *parent) : DialogCard(parent)
{
    setObjectName(QStringLiteral("extractedTextDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(16);
    auto *title = new QLabel(attachment.name, this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    // Text that is present but empty takes this branch too; the message below is for text that is
    // absent.
    if (attachment.extractedText) {
        auto *text = new QPlainTextEdit(this);
        text->setObjectName(QStringLiteral("extractedText"));
        text->setReadOnly(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setFont(chatMonoFont(12));
        text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setFrameShape(QFrame::NoFrame);
        text->setAcceptDrops(false);
        text->setPlainText(*attachment.extractedText);
        text->setFixedSize(720, 480);
        layout->addWidget(text);
    } else {
        auto *text = new QLabel(attachment.extractError.value_or(kNoText), this);
        text->setObjectName(QStringLiteral("extractedText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text->setFixedSize(720, 480);
        layout->addWidget(text);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setProperty("kvButton", QStringLiteral("text"));
    close->setAutoDefault(false);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, [this] { finish(); });
}

QCoro::Task<void> showImageDialog(QWidget *context, QString path, QString name)
{
    // The context may be destroyed while the decode is awaited. The strings are parameters by
    // value, so the coroutine keeps its own copies.
    QPointer<QWidget> guard(context);
    if (!guard)
        co_return;
    const QImage image = co_await QtConcurrent::run(toolPool(), decodeWhole, path, kLongestDecoded);
    if (!guard || image.isNull())
        co_return;
    DialogHost *host = DialogHost::of(guard);
    if (!host)
        co_return;
    // Read after the decode, so a resize made meanwhile counts. A 1000×800 window gives the card
    // 852×672.
    const QSize window = guard->window()->size();
    const QSize room(int(window.width() * 0.9) - 48, int(window.height() * 0.9) - 48);
    co_await host->open(new ImageDialogCard(name, image, room));
}

QCoro::Task<void> showExtractedText(QWidget *context, Attachment attachment)
{
    if (!context)
        co_return;
    // Nothing is awaited before the host is found and the card built, so the plain context pointer
    // needs no guard here.
    DialogHost *host = DialogHost::of(context);
    if (!host)
        co_return;
    co_await host->open(new ExtractedTextCard(attachment));
}

} // namespace kv
