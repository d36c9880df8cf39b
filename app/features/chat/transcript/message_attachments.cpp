/*
 * Shows a message's attachments as wrapped thumbnails and file chips and opens the one that is
 * clicked. A new list is rebuilt into items that carry a size, and pictures then arrive from the
 * thumbnail cache at once or from a load that ends later. Places are set only by layoutFor, so it
 * must run after each new list: until then the rectangles are empty and painting, tips and clicks
 * have nothing to work with. An item's index is the shared handle between hit testing, tips,
 * activation and finished loads.
 */
#include "features/chat/transcript/message_attachments.h"

#include "core/client/generation_stats.h"
#include "features/chat/transcript/attachment_dialogs.h"
#include "ui/attachment_files.h"
#include "ui/chat_fonts.h"
#include "ui/file_icon.h"
#include "ui/thumbnail_loader.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace kv {

namespace {
constexpr int kChipIcon = 18;
constexpr int kChipPadH = 10;
constexpr int kChipHeight = 32;
constexpr int kChipIconGap = 8;
constexpr qreal kChipFont = 12.5;

QFont chipFont() { return chatFont(kChipFont); }

} // namespace

MessageAttachments::MessageAttachments(QList<Attachment> attachments, std::shared_ptr<AttachmentFiles> files,
                                       const ChatColors &colors, QWidget *parent)
    : QWidget(parent), m_files(std::move(files)), m_colors(colors)
{
    setObjectName(QStringLiteral("messageAttachments"));
    // Without tracking, move events come only while a button is held, and the hover cursor would
    // not change.
    setMouseTracking(true);
    setAttachments(std::move(attachments));
}

void MessageAttachments::setAttachments(QList<Attachment> attachments)
{
    // An equal list keeps its items, and with them the pictures already loaded and the places
    // already laid out.
    if (attachments == m_attachments && !m_items.empty())
        return;
    m_attachments = std::move(attachments);
    rebuild();
}

QString MessageAttachments::chipText(const Attachment &a) const
{
    return a.name + QStringLiteral("  \u00B7  ") + formatBytes(a.sizeBytes);
}

void MessageAttachments::rebuild()
{
    // Loads begun for the old list still finish; the new number makes their callback drop the
    // picture instead of putting it on whichever item now has that index.
    ++m_generation;
    m_items.clear();
    const QFontMetrics fm(chipFont());
    for (const Attachment &a : std::as_const(m_attachments)) {
        Item item;
        item.row = a;
        item.image = a.kind == QLatin1String("image");
        if (item.image) {
            item.path = m_files ? m_files->absolutePath(a.storedPath) : std::nullopt;
            item.size = item.path ? kThumbnail : QSize(kPending, kPending);
        } else {
            item.label = chipText(a);
            // Mirrors the offsets in paintEvent: a label 100 px wide gives 10 + 18 + 8 + 100 + 10
            // + 2 = 148, which leaves the text 102 px there, so an unclamped chip is not
            // shortened.
            item.size = QSize(kChipPadH + kChipIcon + kChipIconGap + fm.horizontalAdvance(item.label) + kChipPadH + 2,
                              kChipHeight);
        }
        m_items.push_back(std::move(item));
    }
    loadPictures();
    update();
}

void MessageAttachments::loadPictures()
{
    const qreal dpr = qMax(1.0, devicePixelRatioF());
    // Thumbnails are requested in device pixels: at a ratio of 2 the box is 320 × 240.
    const QSize box = kThumbnail * dpr;
    const quint64 generation = m_generation;
    // Hands a picture back while the view and its list are still the same.
    auto done = [this, dpr, generation](int index, QPixmap pixmap) {
        if (m_generation != generation || index >= int(m_items.size()))
            return;
        pixmap.setDevicePixelRatio(dpr);
        m_items[size_t(index)].picture = pixmap;
        update();
        Q_EMIT thumbnailLoaded(index);
    };
    for (int i = 0; i < int(m_items.size()); ++i) {
        Item &item = m_items[size_t(i)];
        // A path is set only when m_files exists, so this test also protects the call on m_files
        // below.
        if (!item.image || !item.path)
            continue;
        // Only a file really inside the attachments folder is read; anything else keeps its box empty.
        const std::optional<QString> real = m_files->confined(item.row.storedPath);
        if (!real)
            continue;
        // A cached picture goes in directly and without thumbnailLoaded, which is emitted only for
        // pictures delivered by a load.
        if (auto hit = cachedThumbnail(*real, box)) {
            hit->setDevicePixelRatio(dpr);
            item.picture = *hit;
            continue;
        }
        auto deliver = [done, i](QPixmap pixmap) { done(i, std::move(pixmap)); };
        // With this as context, the callback is dropped if the widget is destroyed before the load
        // ends.
        QCoro::connect(loadThumbnail(*real, box), this, deliver);
    }
}

QSize MessageAttachments::layoutFor(int maxWidth)
{
    maxWidth = qMax(40, maxWidth);
    int x = 0, y = 0, lineH = 0, widest = 0;
    for (Item &item : m_items) {
        QSize s = item.size;
        if (s.width() > maxWidth)
            s.setWidth(maxWidth); // a long chip label ends in an ellipsis
        // The x > 0 test keeps the first item of a line in place, however wide. With maxWidth 400,
        // two thumbnails end at 160 and 328; a third would reach 496, so it moves to y = 120 + 8 =
        // 128, and the result is 328 × 254.
        if (x > 0 && x + s.width() > maxWidth) {
            x = 0;
            y += lineH + kGap;
            lineH = 0;
        }
        item.rect = QRect(QPoint(x, y), s);
        widest = qMax(widest, x + s.width());
        x += s.width() + kGap;
        lineH = qMax(lineH, s.height());
    }
    if (m_items.empty())
        return {0, 0};
    return {widest, y + lineH + kBelow};
}

QList<QRect> MessageAttachments::itemRects() const
{
    QList<QRect> out;
    for (const Item &item : m_items)
        out << item.rect;
    return out;
}

bool MessageAttachments::hasPicture(int index) const
{
    return index >= 0 && index < int(m_items.size()) && !m_items[size_t(index)].picture.isNull();
}

QString MessageAttachments::toolTipOf(int index) const
{
    // Covers the -1 from itemAt too; event relies on a non-empty tip meaning a valid index.
    if (index < 0 || index >= int(m_items.size()) || m_items[size_t(index)].image)
        return {};
    const Attachment &a = m_items[size_t(index)].row;
    if (a.extractError)
        return *a.extractError;
    return a.textTruncated ? QStringLiteral("Text truncated to fit") : QStringLiteral("Show extracted text");
}

void MessageAttachments::activate(int index)
{
    if (index < 0 || index >= int(m_items.size()))
        return;
    const Item &item = m_items[size_t(index)];
    if (!item.image) {
        showExtractedText(this, item.row);
        return;
    }
    // The larger view reads the file too, so it opens only for a file inside the attachments folder.
    const std::optional<QString> real = m_files ? m_files->confined(item.row.storedPath) : std::nullopt;
    if (real)
        showImageDialog(this, *real, item.row.name);
}

int MessageAttachments::itemAt(QPoint pos) const
{
    for (int i = 0; i < int(m_items.size()); ++i) {
        if (m_items[size_t(i)].rect.contains(pos))
            return i;
    }
    return -1;
}

bool MessageAttachments::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int i = itemAt(help->pos());
        const QString tip = toolTipOf(i);
        if (tip.isEmpty()) {
            QToolTip::hideText();
            // Ignored so that a parent widget can offer its own tip for this spot.
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this, m_items[size_t(i)].rect);
        }
        return true;
    }
    return QWidget::event(event);
}

void MessageAttachments::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const Item &item : m_items) {
        const QRectF r = item.rect;
        if (item.image) {
            QPainterPath clip;
            clip.addRoundedRect(r, 8, 8);
            if (item.picture.isNull()) {
                p.fillPath(clip, m_colors.surface); // loading, missing or unreadable: the box stays empty
                continue;
            }
            p.save();
            p.setClipPath(clip);
            p.drawPixmap(item.rect, item.picture);
            p.restore();
            continue;
        }
        // Half a pixel in on each side, so that the 1 px outline falls inside the item's
        // rectangle.
        const QRectF chip = r.adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(m_colors.hairline, 1));
        p.setBrush(m_colors.surface);
        p.drawRoundedRect(chip, 8, 8);
        const QRectF icon(r.left() + kChipPadH, r.center().y() - kChipIcon / 2.0, kChipIcon, kChipIcon);
        paintFileIcon(p, fileIcon(item.row.mime, item.row.name), icon, m_colors.textMuted);
        p.setFont(chipFont());
        p.setPen(m_colors.textBody);
        const QRectF text(icon.right() + kChipIconGap, r.top(), r.right() - kChipPadH - icon.right() - kChipIconGap,
                          r.height());
        // Cutting the middle keeps both the start of the name and the size at the end readable.
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(item.label, Qt::ElideMiddle, int(text.width())));
    }
}

void MessageAttachments::mousePressEvent(QMouseEvent *event)
{
    // Presses on items never start a text selection in the transcript.
    m_pressed = event->button() == Qt::LeftButton ? itemAt(event->position().toPoint()) : -1;
    event->accept();
}

void MessageAttachments::mouseReleaseEvent(QMouseEvent *event)
{
    const int i = itemAt(event->position().toPoint());
    // A press dragged off its item, or begun elsewhere, opens nothing; i >= 0 matters because two
    // misses would both be -1.
    if (event->button() == Qt::LeftButton && i >= 0 && i == m_pressed)
        activate(i);
    m_pressed = -1;
    event->accept();
}

void MessageAttachments::mouseMoveEvent(QMouseEvent *event)
{
    setCursor(itemAt(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->accept();
}

} // namespace kv
