/*
 * Filters a tool call's attachments down to its pictures, decodes them on a worker pool and paints
 * them in one column. Setting a new list starts one decode per file that can be read. A finished
 * decode stores its pixmap and emits pictureLoaded, but gives it no place: layoutFor must run
 * again before the picture is painted or can be clicked. Rows and items are parallel lists, so one
 * index serves both.
 */
#include "features/chat/transcript/tool_images.h"

#include "core/async/work_pool.h"
#include "ui/attachment_files.h"
#include "ui/thumbnail_loader.h"
#include "ui/theme.h"

#include <QCoro/QCoroFuture>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent>

namespace kv {

namespace {

const QString kSentLine = QStringLiteral("sent to the model");
constexpr int kLongestDecoded = 2048; // enough for a full-width picture on a 2× screen

QFont sentFont()
{
    QFont f = kvMono().font;
    f.setPointSizeF(10 * 0.75);
    return f;
}

// Takes the path by value: the coroutine is suspended while the worker decodes, and a reference
// could dangle by then.
QCoro::Task<QImage> decodeLater(QString path)
{
    co_return co_await QtConcurrent::run(toolPool(), decodeWhole, path, kLongestDecoded);
}

} // namespace

ToolImages::ToolImages(std::shared_ptr<AttachmentFiles> files, std::function<void(const QString &)> open,
                       QWidget *parent)
    : QWidget(parent), m_files(std::move(files)), m_open(std::move(open))
{
    setObjectName(QStringLiteral("toolImages"));
    // Without tracking, moves arrive only while a button is held, and the cursor would not change
    // on hover.
    setMouseTracking(true);
}

bool ToolImages::isToolImage(const Attachment &a)
{
    return a.kind == QLatin1String("tool_image") || a.kind == QLatin1String("tool_image_send");
}

void ToolImages::setAttachments(const QList<Attachment> &attachments)
{
    QList<Attachment> rows;
    for (const Attachment &a : attachments) {
        if (isToolImage(a))
            rows << a;
    }
    // The same list again keeps the decoded pictures instead of reading every file anew.
    if (rows == m_rows && m_items.size() == size_t(rows.size()))
        return;
    m_rows = std::move(rows);
    // Decodes still running for the old list hold the old number and drop their result; their
    // index could now mean another row or lie past the end.
    ++m_generation;
    m_items.assign(size_t(m_rows.size()), Item{});
    load();
    update();
}

void ToolImages::load()
{
    const quint64 generation = m_generation;
    for (int i = 0; i < m_rows.size(); ++i) {
        // Stored names arrive by sync: only a file really inside the attachments folder is read.
        const std::optional<QString> real = m_files ? m_files->confined(m_rows[i].storedPath) : std::nullopt;
        m_items[size_t(i)].path = real;
        if (!real)
            continue;
        // Passing this as context drops the callback if the widget is destroyed before the decode
        // ends.
        QCoro::connect(decodeLater(*real), this, [this, generation, i](const QImage &image) {
            if (m_generation != generation || image.isNull())
                return; // an unreadable file keeps its place empty
            m_items[size_t(i)].picture = QPixmap::fromImage(image);
            update();
            Q_EMIT pictureLoaded();
        });
    }
}

int ToolImages::layoutFor(int width)
{
    m_sentLine = {};
    if (m_rows.isEmpty()) {
        setFixedHeight(0);
        return 0;
    }
    width = qMax(1, width);
    int y = 0;
    for (Item &item : m_items) {
        item.rect = {};
        if (item.picture.isNull())
            continue; // takes no space until it is drawn
        QSizeF size = item.picture.deviceIndependentSize();
        // Only shrinks. At width 400, a 1000×500 picture becomes 400×200, while a 100×50 one keeps
        // its size.
        if (size.width() > width || size.height() > kMaxHeight)
            size.scale(QSizeF(width, kMaxHeight), Qt::KeepAspectRatio);
        // A very flat picture could round to nothing: 2000×2 at width 400 gives a height of 0.4,
        // which is raised to 1 so that it can still be clicked.
        item.rect = QRect(0, y, qMax(1, qRound(size.width())), qMax(1, qRound(size.height())));
        y += item.rect.height() + kGap;
    }
    if (showsSentLine()) {
        const int h = QFontMetrics(sentFont()).height();
        m_sentLine = QRect(0, y, width, h);
        y += h;
    } else if (y > 0) {
        // Takes back the gap after the last picture. Heights 200 and 100 give 200 + 8 + 100 + 8 =
        // 316, then 308, and 318 with the space below.
        y -= kGap;
    }
    y += kBelow;
    setFixedHeight(y);
    return y;
}

// Pictures without a place are skipped, so a position in this list may differ from the index that
// activate expects.
QList<QRect> ToolImages::imageRects() const
{
    QList<QRect> out;
    for (const Item &item : m_items) {
        if (!item.rect.isNull())
            out << item.rect;
    }
    return out;
}

// Asks the rows, not the loaded pictures, so the line's space is reserved before any decode ends.
bool ToolImages::showsSentLine() const
{
    for (const Attachment &a : m_rows) {
        if (a.kind == QLatin1String("tool_image_send"))
            return true;
    }
    return false;
}

void ToolImages::activate(int index)
{
    if (index < 0 || index >= int(m_items.size()) || !m_items[size_t(index)].path || !m_open)
        return;
    // Checked again: the file may have been swapped for a link since it was shown.
    const std::optional<QString> real = m_files ? m_files->confined(m_rows[index].storedPath) : std::nullopt;
    if (real)
        m_open(*real);
}

void ToolImages::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const Item &item : m_items) {
        if (item.rect.isNull())
            continue;
        QPainterPath clip;
        clip.addRoundedRect(QRectF(item.rect), 6, 6);
        // Save and restore confine the rounded clip to this picture; otherwise it would also cut
        // the border and the following items.
        p.save();
        p.setClipPath(clip);
        p.drawPixmap(item.rect, item.picture);
        p.restore();
        p.setPen(QPen(c.border, 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset centres the 1 px pen on whole pixels inside the picture's edge,
        // which keeps the line sharp.
        p.drawRoundedRect(QRectF(item.rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    if (!m_sentLine.isNull()) {
        p.setFont(sentFont());
        p.setPen(c.textDim);
        p.drawText(m_sentLine, Qt::AlignLeft | Qt::AlignVCenter, kSentLine);
    }
}

void ToolImages::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    for (int i = 0; i < int(m_items.size()); ++i) {
        if (m_items[size_t(i)].rect.contains(pos)) {
            event->accept();
            activate(i);
            return;
        }
    }
    // A press beside the pictures goes on to the parent widget.
    event->ignore();
}

void ToolImages::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    bool over = false;
    for (const Item &item : m_items)
        over = over || item.rect.contains(pos);
    setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->ignore();
}

} // namespace kv
