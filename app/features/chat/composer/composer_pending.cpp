/*
 * Shows the attachments waiting to be sent as chips and lays them out in wrapping lines. The row
 * builds child chips from a list and gives them its remove callback; a click on a chip's cross
 * passes the attachment's id to that callback, and the chip stays until setAttachments brings a
 * different list. Size, painting, tooltips and mouse handling take their geometry from the same
 * few helpers, so a changed measure has to be changed there. Thumbnails come from the cache at
 * once or arrive later and cause a repaint.
 */
#include "features/chat/composer/composer_pending.h"

#include "core/client/generation_stats.h"
#include "ui/chat_colors.h"
#include "ui/chat_fonts.h"
#include "ui/file_icon.h"
#include "ui/thumbnail_loader.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <cmath>

namespace kv {

namespace {

constexpr int kPadLeft = 6;
constexpr int kPadTop = 6;
constexpr int kPadRight = 2;
constexpr int kPadBottom = 6;
constexpr int kThumb = 36;
constexpr int kIcon = 24;
constexpr int kGap = 8;
constexpr int kMaxColumn = 220;
constexpr int kRemove = 24; // the button around the 14 px close icon
constexpr int kRemoveIcon = 14;
constexpr int kRowGap = 8;

QFont nameFont() { return chatFont(12.5, QFont::Medium); }
QFont detailFont() { return chatMonoFont(10.5); }

} // namespace

// ---- PendingChip ----

PendingChip::PendingChip(PendingAttachment attachment, std::function<void(QString)> onRemove, QWidget *parent)
    : QWidget(parent), m_attachment(std::move(attachment)), m_onRemove(std::move(onRemove))
{
    setObjectName(QStringLiteral("pendingChip"));
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(sizeHint());
    loadPicture();
}

QString PendingChip::detailText() const
{
    const PendingAttachment &a = m_attachment;
    // An image reports its size even when error is set; paintEvent and the tooltip leave image
    // errors out in the same way.
    if (a.isImage())
        return formatBytes(a.sizeBytes);
    if (a.error)
        return QStringLiteral("unreadable");
    return formatBytes(a.sizeBytes) + (a.truncated ? QStringLiteral(" · truncated") : QString());
}

int PendingChip::pictureSide() const { return m_attachment.isImage() ? kThumb : kIcon; }

int PendingChip::columnWidth() const
{
    // Rounded up, so that elidedText does not cut a text that just fits.
    const int name = int(std::ceil(QFontMetricsF(nameFont()).horizontalAdvance(m_attachment.name)));
    const int detail = int(std::ceil(QFontMetricsF(detailFont()).horizontalAdvance(detailText())));
    // A name of 92.3 px over a shorter detail gives 93; one of 260 px is held to 220 and elided
    // when painted.
    return qMin(kMaxColumn, qMax(name, detail));
}

QSize PendingChip::sizeHint() const
{
    const int lines = QFontMetrics(nameFont()).height() + QFontMetrics(detailFont()).height();
    const int inner = qMax(qMax(pictureSide(), lines), kRemove);
    // The loose 4 separates the text from the button. An image with a 100 px column is 6 + 36 + 8
    // + 100 + 4 + 24 + 2 = 180 wide.
    return {kPadLeft + pictureSide() + kGap + columnWidth() + 4 + kRemove + kPadRight, kPadTop + inner + kPadBottom};
}

QRect PendingChip::removeButtonRect() const
{
    return {width() - kPadRight - kRemove, (height() - kRemove) / 2, kRemove, kRemove};
}

QRect PendingChip::detailRect() const
{
    const int nameH = QFontMetrics(nameFont()).height();
    const int detailH = QFontMetrics(detailFont()).height();
    // The two lines are centred as one block: in a 48 px chip, lines of 16 and 14 start at 9 and
    // 25. paintEvent derives the name's place from this rectangle.
    const int top = (height() - nameH - detailH) / 2;
    return {kPadLeft + pictureSide() + kGap, top + nameH, columnWidth(), detailH};
}

void PendingChip::loadPicture()
{
    if (!m_attachment.isImage() || m_attachment.path.isEmpty())
        return;
    const qreal dpr = qMax(1.0, devicePixelRatioF());
    // In device pixels: a ratio of 2 asks for 72 × 72, which stays sharp in the 36 px square.
    const QSize box = QSize(kThumb, kThumb) * dpr;
    if (auto hit = cachedThumbnail(m_attachment.path, box)) {
        m_picture = *hit;
        m_picture.setDevicePixelRatio(dpr);
        return;
    }
    // With this as context, the callback is dropped if the chip is deleted before the load ends. A
    // null pixmap leaves the placeholder fill, and a cache hit above emits no pictureLoaded.
    QCoro::connect(loadThumbnail(m_attachment.path, box), this, [this, dpr](QPixmap pixmap) {
        if (pixmap.isNull())
            return;
        pixmap.setDevicePixelRatio(dpr);
        m_picture = pixmap;
        update();
        Q_EMIT pictureLoaded();
    });
}

void PendingChip::paintEvent(QPaintEvent *)
{
    const ChatColors c = ChatColors::current();
    const bool failed = !m_attachment.isImage() && m_attachment.error.has_value();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath box;
    // Half a pixel in, so the 1 px outline does not blur over two pixel rows.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(box, c.surface);
    p.setPen(QPen(failed ? c.danger : c.hairline, 1));
    p.drawPath(box);

    const int side = pictureSide();
    const QRectF picture(kPadLeft, (height() - side) / 2.0, side, side);
    if (m_attachment.isImage()) {
        QPainterPath clip;
        clip.addRoundedRect(picture, 4, 4);
        p.save();
        p.setClipPath(clip);
        if (m_picture.isNull())
            p.fillRect(picture, c.raisedHigh);
        else
            p.drawPixmap(picture, m_picture, QRectF(QPointF(0, 0), m_picture.size()));
        p.restore();
    } else {
        paintFileIcon(p, fileIcon(m_attachment.mime, m_attachment.name), picture, c.textMuted);
    }

    const QRect detail = detailRect();
    const QFontMetrics nameMetrics(nameFont());
    const QRect name(detail.left(), detail.top() - nameMetrics.height(), detail.width(), nameMetrics.height());
    p.setFont(nameFont());
    p.setPen(c.text);
    p.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
               nameMetrics.elidedText(m_attachment.name, Qt::ElideRight, name.width()));
    p.setFont(detailFont());
    p.setPen(failed ? c.danger : c.textDim);
    p.drawText(detail, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(detailFont()).elidedText(detailText(), Qt::ElideRight, detail.width()));

    const QRectF remove = removeButtonRect();
    if (m_hoverRemove) {
        QPainterPath hover;
        hover.addEllipse(remove.adjusted(2, 2, -2, -2));
        p.fillPath(hover, c.hover);
    }
    const QRectF x(remove.center().x() - kRemoveIcon / 2.0, remove.center().y() - kRemoveIcon / 2.0, kRemoveIcon,
                   kRemoveIcon);
    p.setPen(QPen(c.textMuted, 1.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(x.topLeft() + QPointF(3.5, 3.5), x.bottomRight() - QPointF(3.5, 3.5));
    p.drawLine(x.topRight() + QPointF(-3.5, 3.5), x.bottomLeft() + QPointF(3.5, -3.5));
}

bool PendingChip::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        QString tip;
        QRect area;
        if (removeButtonRect().contains(help->pos())) {
            tip = QStringLiteral("Remove");
            area = removeButtonRect();
        } else if (detailRect().contains(help->pos()) && m_attachment.error && !m_attachment.isImage()) {
            tip = *m_attachment.error;
            area = detailRect();
        }
        // An empty error text also ends here. The area given to showText makes Qt drop the tip
        // once the pointer leaves it.
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this, area);
        }
        return true;
    }
    return QWidget::event(event);
}

void PendingChip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && removeButtonRect().contains(event->position().toPoint())) {
        // The press is just noted; removal waits for a release over the button, so dragging off
        // the cross cancels it.
        m_pressedRemove = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PendingChip::mouseReleaseEvent(QMouseEvent *event)
{
    const bool hit = m_pressedRemove && event->button() == Qt::LeftButton
                     && removeButtonRect().contains(event->position().toPoint());
    // Cleared whether or not the release hit, so an old press cannot pair with a later release.
    m_pressedRemove = false;
    if (hit) {
        event->accept();
        if (m_onRemove)
            m_onRemove(m_attachment.id);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void PendingChip::mouseMoveEvent(QMouseEvent *event)
{
    const bool over = removeButtonRect().contains(event->position().toPoint());
    if (over != m_hoverRemove) {
        m_hoverRemove = over;
        setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void PendingChip::leaveEvent(QEvent *event)
{
    if (m_hoverRemove) {
        m_hoverRemove = false;
        update();
    }
    QWidget::leaveEvent(event);
}

// ---- PendingChipsRow ----

PendingChipsRow::PendingChipsRow(std::function<void(QString)> onRemove, QWidget *parent)
    : QWidget(parent), m_onRemove(std::move(onRemove))
{
    setObjectName(QStringLiteral("pendingChips"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lets a parent layout ask heightForWidth, as the height depends on how the chips wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    hide();
}

void PendingChipsRow::setAttachments(const QList<PendingAttachment> &attachments)
{
    QStringList ids;
    for (const PendingAttachment &a : attachments)
        ids << a.id;
    // Ids and their order decide: when they match, the chips stay, with their loaded pictures. An
    // empty list on a new row also returns here and leaves it hidden.
    if (ids == m_ids && qsizetype(m_chips.size()) == attachments.size())
        return;
    m_ids = ids;
    for (PendingChip *chip : m_chips)
        delete chip;
    m_chips.clear();
    for (const PendingAttachment &a : attachments) {
        auto *chip = new PendingChip(a, m_onRemove, this);
        // A child created after its parent became visible stays hidden until it is shown.
        chip->show();
        m_chips.push_back(chip);
    }
    setVisible(!m_chips.empty());
    // The width may not change, and then no resizeEvent would position the new chips.
    place(width(), true);
    updateGeometry();
}

QList<PendingChip *> PendingChipsRow::chips() const { return QList<PendingChip *>(m_chips.begin(), m_chips.end()); }

// Measures and moves with the same loop, so height and positions agree. In 500 px, three chips of
// 200 × 48 go to x 0 and 208, and the third, which would end at 616, starts a line at y = 48 + 8 =
// 56; the result is 104.
int PendingChipsRow::place(int width, bool apply) const
{
    int x = 0, y = 0, lineH = 0;
    for (PendingChip *chip : m_chips) {
        QSize s = chip->sizeHint();
        s.setWidth(qMin(s.width(), qMax(1, width)));
        // The test for x > 0 keeps a chip that starts a line from wrapping again and leaving an
        // empty line above it.
        if (x > 0 && x + s.width() > width) {
            x = 0;
            y += lineH + kRowGap;
            lineH = 0;
        }
        if (apply)
            chip->setGeometry(QRect(QPoint(x, y), s));
        x += s.width() + kRowGap;
        lineH = qMax(lineH, s.height());
    }
    return m_chips.empty() ? 0 : y + lineH;
}

int PendingChipsRow::heightForWidth(int width) const { return place(width, false); }

QSize PendingChipsRow::sizeHint() const
{
    // A width of zero would put each chip on a line of its own and give a far too tall hint.
    const int w = width() > 0 ? width() : 600;
    return {w, place(w, false)};
}

void PendingChipsRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place(width(), true);
}

} // namespace kv
