/*
 * Lays out, paints and handles the mouse for two foldable tiles: a run of compacted messages that
 * unfolds into its originals, and the summary that took their place, with its undo button. In
 * both, a setter changes data or fold state and calls invalidate(), which forgets the last width,
 * lays the tile out again and emits heightChanged. layoutAt() does the measuring and stores the
 * rectangles that painting, clicks and hover then read. The fold state lives in the map passed to
 * the constructor when there is one, and in the tile itself otherwise. Text documents are made
 * only once a tile is unfolded.
 */
#include "features/chat/transcript/compacted_tiles.h"

#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QToolTip>

namespace kv {

namespace {

// Keys in the state map given to the tiles. A missing key reads as false, so a tile starts folded.
const QString kUnfoldedKey = QStringLiteral("unfolded");
const QString kExpandedKey = QStringLiteral("expanded");
// SummaryTile::shownText() cuts this off only where a summary begins with exactly these words.
const QString kLeadSentence =
    QStringLiteral("Summary of the earlier conversation (older messages were compacted):");

constexpr int kMaxWidth = 900;
constexpr int kMarginX = 24;
constexpr int kMarginY = 6;
constexpr qreal kFaded = 0.7;

QColor faded(QColor c, qreal opacity)
{
    // Multiplies the alpha the colour already has: 0.5 faded by 0.7 becomes 0.35.
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

// The tile's block: at most 900 wide (margins included), centred, inside the margins.
QRect blockAt(int width, int height)
{
    // A width of 1000 gives an outer box of 900 at 50, so the block starts at 74 and is 852 wide.
    // At 400 the box fills the width and the block is 352 wide from 24.
    const int outer = qMin(kMaxWidth, width);
    const int left = (width - outer) / 2;
    return QRect(left + kMarginX, kMarginY, qMax(0, outer - 2 * kMarginX), qMax(0, height - 2 * kMarginY));
}

// Content goes in as plain text, so markup in a message is shown as written. The margin is zero so
// that the document's size is the size of the text alone, and long words without a break wrap
// anywhere instead of running out of the tile. The caller has to set the text width before
// measuring.
std::unique_ptr<QTextDocument> plainDocument(const QString &text, const QFont &font)
{
    auto doc = std::make_unique<QTextDocument>();
    doc->setDocumentMargin(0);
    doc->setDefaultFont(font);
    QTextOption option = doc->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(option);
    doc->setPlainText(text);
    return doc;
}

void drawDocument(QPainter &p, QTextDocument *doc, QPoint at, const QColor &colour,
                  const QList<QAbstractTextDocumentLayout::Selection> &selections = {})
{
    p.save();
    p.translate(at);
    QAbstractTextDocumentLayout::PaintContext ctx;
    // The colour is given at paint time and is not stored in the document, so a document stays
    // usable when colours change.
    ctx.palette.setColor(QPalette::Text, colour);
    ctx.selections = selections;
    doc->documentLayout()->draw(&p, ctx);
    p.restore();
}

// --- icons, drawn on a 24-unit grid scaled into the box ---

void onGrid(QPainter &p, const QRectF &box)
{
    // Changes the painter's transform and leaves it so; each icon function saves and restores
    // around it. Pen widths scale too: 2 units in a 16-pixel box come out at about 1.3 pixels.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
}

// Two rules with arrows pressing in from above and below.
void paintCompressIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.save();
    onGrid(p, box);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(4, 10), QPointF(20, 10));
    p.drawLine(QPointF(4, 14), QPointF(20, 14));
    p.drawLine(QPointF(12, 2), QPointF(12, 7));
    p.drawPolyline(QPolygonF{QPointF(9, 4.5), QPointF(12, 7.5), QPointF(15, 4.5)});
    p.drawLine(QPointF(12, 22), QPointF(12, 17));
    p.drawPolyline(QPolygonF{QPointF(9, 19.5), QPointF(12, 16.5), QPointF(15, 19.5)});
    p.restore();
}

void paintChevron(QPainter &p, const QRectF &box, const QColor &colour, bool up)
{
    p.save();
    onGrid(p, box);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (up)
        p.drawPolyline(QPolygonF{QPointF(7, 14.5), QPointF(12, 9.5), QPointF(17, 14.5)});
    else
        p.drawPolyline(QPolygonF{QPointF(7, 9.5), QPointF(12, 14.5), QPointF(17, 9.5)});
    p.restore();
}

// A page with a folded corner and lines of text.
void paintSummaryIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.save();
    onGrid(p, box);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath page;
    page.moveTo(14, 3);
    page.lineTo(6, 3);
    page.quadTo(4, 3, 4, 5);
    page.lineTo(4, 19);
    page.quadTo(4, 21, 6, 21);
    page.lineTo(18, 21);
    page.quadTo(20, 21, 20, 19);
    page.lineTo(20, 9);
    // Closing the outline draws the slanted edge from (20, 9) back to (14, 3); the line after it
    // adds the folded flap.
    page.closeSubpath();
    p.drawPath(page);
    p.drawPolyline(QPolygonF{QPointF(14, 3), QPointF(14, 9), QPointF(20, 9)});
    p.drawLine(QPointF(8, 13), QPointF(16, 13));
    p.drawLine(QPointF(8, 17), QPointF(13, 17));
    p.restore();
}

// An arrow turning back to the left.
void paintUndoIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.save();
    onGrid(p, box);
    p.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath arc;
    arc.moveTo(5, 10);
    arc.lineTo(14, 10);
    arc.cubicTo(18, 10, 21, 13, 21, 16);
    arc.cubicTo(21, 18, 20, 19.5, 19, 20.5);
    p.drawPath(arc);
    p.drawPolyline(QPolygonF{QPointF(9, 5.5), QPointF(4.5, 10), QPointF(9, 14.5)});
    p.restore();
}

} // namespace

// --- CompactedGroupTile ---

namespace {

constexpr int kHeaderPadX = 12;
constexpr int kHeaderPadY = 8;
constexpr int kCompressIcon = 16;
constexpr int kChevron = 18;
constexpr int kEntriesInset = 12;
constexpr int kEntriesGap = 6;
constexpr int kEntryPad = 4;

QFont groupHeaderFont() { return kvFont(12); }
QFont entryLabelFont() { return kvFont(11, QFont::DemiBold); }
QFont entryTextFont() { return kvFont(13); }

} // namespace

// The map is kept as a pointer and is not owned, so it has to outlive the tile. It may be null.
CompactedGroupTile::CompactedGroupTile(QList<Message> run, QVariantMap *state, QWidget *parent)
    : TranscriptTile(parent), m_run(std::move(run)), m_state(state)
{
    setObjectName(QStringLiteral("compactedGroupTile"));
    setMouseTracking(true);
}

CompactedGroupTile::~CompactedGroupTile() = default;

// Summaries of earlier compactions can be in the run. They are listed when it is unfolded but not
// counted as messages: 5 rows with one summary among them give 4.
int CompactedGroupTile::countedMessages(const QList<Message> &run)
{
    int n = 0;
    for (const Message &m : run)
        n += m.role != MessageRole::Summary;
    return n;
}

// The last words name what a click will do, not the present state: a folded run of 3 reads "3
// earlier messages compacted into the summary below · show originals".
QString CompactedGroupTile::headerText(int count, bool unfolded)
{
    return QString::number(count) + QStringLiteral(" earlier message") + (count == 1 ? QString() : QStringLiteral("s"))
           + QStringLiteral(" compacted into the summary below · ")
           + (unfolded ? QStringLiteral("hide") : QStringLiteral("show")) + QStringLiteral(" originals");
}

QString CompactedGroupTile::roleLabel(MessageRole role)
{
    if (role == MessageRole::User)
        return QStringLiteral("You");
    if (role == MessageRole::Assistant)
        return QStringLiteral("Assistant");
    if (role == MessageRole::Summary)
        return QStringLiteral("Earlier summary");
    return wordOf(role);
}

// Built from the first row only, so a run that gains rows at its end keeps its key. An empty run
// gives just "group-".
QString CompactedGroupTile::keyFor(const QList<Message> &run)
{
    return QStringLiteral("group-") + (run.isEmpty() ? QString() : run.first().id);
}

void CompactedGroupTile::setData(QList<Message> run)
{
    m_run = std::move(run);
    invalidate();
}

bool CompactedGroupTile::isUnfolded() const
{
    return m_state ? m_state->value(kUnfoldedKey).toBool() : m_ownUnfolded;
}

void CompactedGroupTile::setUnfolded(bool unfolded)
{
    // Ends here without a signal when nothing changes, which spares the transcript a new layout.
    if (unfolded == isUnfolded())
        return;
    if (m_state)
        m_state->insert(kUnfoldedKey, unfolded);
    else
        m_ownUnfolded = unfolded;
    invalidate();
}

void CompactedGroupTile::invalidate()
{
    // The rows may be different ones now, even if their number is the same, and layoutAt()
    // compares only the number. Old documents would otherwise stay on screen.
    m_docs.clear();
    // No real width equals -1, so the next layoutAt() cannot return early.
    m_width = -1;
    // Heights may come from the transcript's cache: lay out now so clicks find their places.
    if (width() > 0)
        layoutAt(width());
    update();
    Q_EMIT heightChanged();
}

// Cheap to call from every handler, as it does nothing for the width it was last run with.
// Anything else that affects the layout has to go through invalidate().
void CompactedGroupTile::layoutAt(int width)
{
    if (width == m_width)
        return;
    m_width = width;
    // The height is not known yet, so the block is given a very large one and only its left, top
    // and width are used.
    const QRect block = blockAt(width, 1 << 20);
    const QFontMetrics headerFm(groupHeaderFont());
    // The chevron or the text, whichever is taller, plus 8 above and below: with a text height of
    // 15 this is 16 + 18 = 34.
    const int headerHeight = 2 * kHeaderPadY + qMax(kChevron, headerFm.height());
    m_header = QRect(block.left(), block.top(), block.width(), headerHeight);
    m_entries.clear();
    int y = m_header.bottom() + 1;
    if (isUnfolded()) {
        // Documents survive a change of width, which only wraps them anew; they are made when the
        // run is first unfolded and after invalidate() has dropped them.
        if (m_docs.size() != size_t(m_run.size())) {
            m_docs.clear();
            for (const Message &m : m_run)
                m_docs.push_back(plainDocument(m.content, entryTextFont()));
        }
        y += kEntriesGap;
        const int left = block.left() + kEntriesInset;
        const int textWidth = qMax(1, block.right() + 1 - left);
        const int labelHeight = QFontMetrics(entryLabelFont()).height();
        for (auto &doc : m_docs) {
            doc->setTextWidth(textWidth);
            const int h = labelHeight + int(std::ceil(doc->size().height()));
            m_entries.append(QRect(left, y + kEntryPad, textWidth, h));
            // The padding counts above and below each entry: a label of 14 and a text of 32 make h
            // 46, and the next entry starts 54 lower.
            y += h + 2 * kEntryPad;
        }
    }
    m_height = y + kMarginY;
}

int CompactedGroupTile::heightAtWidth(int width)
{
    // Leaves the rectangles set for the width asked about, which need not be the tile's own. That
    // is why painting, resizing and clicks call layoutAt(width()) first.
    layoutAt(width);
    return m_height;
}

void CompactedGroupTile::paintEvent(QPaintEvent *)
{
    layoutAt(width());
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    p.setPen(QPen(c.hairline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(m_header).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const bool unfolded = isUnfolded();
    const int midY = m_header.center().y();
    int x = m_header.left() + kHeaderPadX;
    paintCompressIcon(p, QRectF(x, midY - kCompressIcon / 2.0 + 0.5, kCompressIcon, kCompressIcon), c.textFaint);
    x += kCompressIcon + 8;
    const int chevronLeft = m_header.right() + 1 - kHeaderPadX - kChevron;
    paintChevron(p, QRectF(chevronLeft, midY - kChevron / 2.0 + 0.5, kChevron, kChevron), c.textFaint, unfolded);
    const QFont font = groupHeaderFont();
    p.setFont(font);
    p.setPen(c.textFaint);
    // Zero at worst in a very narrow tile, where the text is elided away between the two icons.
    const int textWidth = qMax(0, chevronLeft - x);
    const QString text = QFontMetrics(font).elidedText(headerText(), Qt::ElideRight, textWidth);
    p.drawText(QRect(x, m_header.top(), textWidth, m_header.height()), Qt::AlignVCenter | Qt::AlignLeft, text);

    if (!unfolded)
        return;
    const QFont label = entryLabelFont();
    const int labelHeight = QFontMetrics(label).height();
    // Entries, documents and rows share one index; layoutAt() fills the first two from m_run in
    // order.
    for (int i = 0; i < m_entries.size() && i < int(m_docs.size()); ++i) {
        const QRect r = m_entries[i];
        p.setFont(label);
        p.setPen(faded(c.textFaint, kFaded));
        p.drawText(QRect(r.left(), r.top(), r.width(), labelHeight), Qt::AlignVCenter | Qt::AlignLeft,
                   roleLabel(m_run[i].role));
        drawDocument(p, m_docs[size_t(i)].get(), QPoint(r.left(), r.top() + labelHeight), faded(c.text, kFaded));
    }
}

void CompactedGroupTile::resizeEvent(QResizeEvent *event)
{
    TranscriptTile::resizeEvent(event);
    layoutAt(width());
}

void CompactedGroupTile::mousePressEvent(QMouseEvent *event)
{
    layoutAt(width());
    if (event->button() == Qt::LeftButton && m_header.contains(event->position().toPoint())) {
        event->accept();
        setUnfolded(!isUnfolded());
        return;
    }
    // Clicks below the header are left to the parent widget.
    event->ignore();
}

void CompactedGroupTile::mouseMoveEvent(QMouseEvent *event)
{
    setCursor(m_header.contains(event->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->ignore();
}

// --- SummaryTile ---

namespace {

constexpr int kTilePadX = 16;
// The least height; larger fonts push the header beyond it, see layoutAt().
constexpr int kHeaderMinHeight = 64;
constexpr int kSummaryIcon = 18;
constexpr int kLeadingGap = 16;
constexpr int kUndoIcon = 16;
// The area that takes clicks is larger than the icon in its middle. layoutAt() lets it reach 8
// pixels into the right padding, (32 - 16) / 2, so that the icon and not the box lines up with the
// padding.
constexpr int kUndoBox = 32;
constexpr int kTextBottom = 12;

QFont titleFont() { return kvFont(13); }
QFont subtitleFont() { return kvFont(11); }
QFont summaryTextFont() { return kvFont(13); }

} // namespace

const QString SummaryTile::kTitle = QStringLiteral("Summary of earlier conversation");
const QString SummaryTile::kUndoTip = QStringLiteral("Undo compaction (restore the original messages)");

// True while a reply streams or a compaction runs in this conversation.
bool summaryLocked(const ChatState &state, const QString &conversationId)
{
    return state.isStreaming(conversationId) || state.compacting.contains(conversationId);
}

SummaryTile::SummaryTile(Message summary, SummaryTileActions actions, QVariantMap *state, QWidget *parent)
    : TranscriptTile(parent), m_message(std::move(summary)), m_actions(std::move(actions)), m_state(state)
{
    setObjectName(QStringLiteral("summaryTile"));
    setMouseTracking(true);
}

SummaryTile::~SummaryTile() = default;

// Without the lead sentence the content comes back untouched, not even trimmed. The document and
// selectedText() both start from this result, so an offset found in one means the same character
// in the other.
QString SummaryTile::shownText(const QString &content)
{
    if (content.startsWith(kLeadSentence))
        return content.mid(kLeadSentence.size()).trimmed();
    return content;
}

QString SummaryTile::subtitle(std::optional<qint64> completionTokens)
{
    QString text = QStringLiteral("Sent to the model instead of the compacted messages");
    // An unknown count is left out, but a count of 0 is shown.
    if (completionTokens)
        text += QStringLiteral(" · ") + QString::number(*completionTokens) + QStringLiteral(" tokens");
    return text;
}

void SummaryTile::setData(Message summary)
{
    // Has to be compared before the new message is moved in. With the text unchanged, say when
    // only the token count differs, the document is kept.
    const bool textChanged = summary.content != m_message.content;
    m_message = std::move(summary);
    if (textChanged)
        m_doc.reset();
    invalidate();
}

void SummaryTile::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    // Being busy changes the look of the button but no size, so repainting its rectangle is
    // enough.
    update(m_undo);
}

bool SummaryTile::isExpanded() const
{
    return m_state ? m_state->value(kExpandedKey).toBool() : m_ownExpanded;
}

void SummaryTile::setExpanded(bool expanded)
{
    if (expanded == isExpanded())
        return;
    if (m_state)
        m_state->insert(kExpandedKey, expanded);
    else
        m_ownExpanded = expanded;
    invalidate();
}

void SummaryTile::invalidate()
{
    // The document is kept, since folding does not change its text; setData() drops it when the
    // text is new.
    m_width = -1;
    if (width() > 0)
        layoutAt(width());
    update();
    Q_EMIT heightChanged();
}

void SummaryTile::layoutAt(int width)
{
    if (width == m_width)
        return;
    m_width = width;
    const QRect area = blockAt(width, 1 << 20);
    const int lines = QFontMetrics(titleFont()).height() + QFontMetrics(subtitleFont()).height();
    // The two text lines with 16 to spare, but at least 64: lines of 17 and 14 make 47, so the
    // minimum applies.
    const int headerHeight = qMax(kHeaderMinHeight, lines + 16);
    m_header = QRect(area.left(), area.top(), area.width(), headerHeight);
    // Without an undo action (an agent's transcript) there is no button at all.
    m_undo = m_actions.undoCompaction ? QRect(m_header.right() + 1 - kTilePadX + (kUndoBox - kUndoIcon) / 2 - kUndoBox,
                                              m_header.center().y() - kUndoBox / 2 + 1, kUndoBox, kUndoBox)
                                      : QRect();
    int bottom = m_header.bottom() + 1;
    // An empty rectangle is the sign of a folded tile for painting and hit testing. The document
    // cannot serve for that, because it stays in memory after folding.
    m_text = {};
    if (isExpanded()) {
        if (!m_doc)
            m_doc = plainDocument(shownText(m_message.content), summaryTextFont());
        const int textWidth = qMax(1, area.width() - 2 * kTilePadX);
        m_doc->setTextWidth(textWidth);
        m_text = QRect(area.left() + kTilePadX, bottom, textWidth, int(std::ceil(m_doc->size().height())));
        bottom = m_text.bottom() + 1 + kTextBottom;
    }
    m_block = QRect(area.left(), area.top(), area.width(), bottom - area.top());
    // Folded with the minimum header this is 6 + 64 + 6 = 76.
    m_height = m_block.bottom() + 1 + kMarginY;
}

int SummaryTile::heightAtWidth(int width)
{
    layoutAt(width);
    return m_height;
}

void SummaryTile::paintEvent(QPaintEvent *)
{
    layoutAt(width());
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = c.accentSoft;
    // Replaces the alpha of the theme colour, unlike faded(), which multiplies it.
    tint.setAlphaF(0.35f);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(m_block, 8, 8);

    const int midY = m_header.center().y();
    int x = m_header.left() + kTilePadX;
    paintSummaryIcon(p, QRectF(x, midY - kSummaryIcon / 2.0 + 0.5, kSummaryIcon, kSummaryIcon), c.accent);
    x += kSummaryIcon + kLeadingGap;

    // The undo button: muted, washed out while the conversation is busy.
    const bool enabled = !m_busy;
    if (enabled && m_undoHovered) {
        p.setBrush(c.hover);
        p.drawEllipse(QRectF(m_undo).adjusted(2, 2, -2, -2));
    }
    if (!m_undo.isNull()) {
        const QRectF icon(m_undo.center().x() - kUndoIcon / 2.0 + 0.5, m_undo.center().y() - kUndoIcon / 2.0 + 0.5,
                          kUndoIcon, kUndoIcon);
        paintUndoIcon(p, icon, enabled ? c.textMuted : faded(c.textMuted, 0.38));
    }

    // The text stops 8 pixels before the button's box, or at the right padding when there is no
    // button.
    const int textRight = m_undo.isNull() ? m_header.right() + 1 - kTilePadX : m_undo.left() - 8;
    const int textWidth = qMax(0, textRight - x);
    const QFont title = titleFont();
    const QFont sub = subtitleFont();
    const QFontMetrics titleFm(title), subFm(sub);
    // Puts title and subtitle together around the header's middle, not each on its own.
    const int top = midY - (titleFm.height() + subFm.height()) / 2;
    p.setFont(title);
    p.setPen(c.text);
    p.drawText(QRect(x, top, textWidth, titleFm.height()), Qt::AlignVCenter | Qt::AlignLeft,
               titleFm.elidedText(kTitle, Qt::ElideRight, textWidth));
    p.setFont(sub);
    p.setPen(c.textFaint);
    p.drawText(QRect(x, top + titleFm.height(), textWidth, subFm.height()), Qt::AlignVCenter | Qt::AlignLeft,
               subFm.elidedText(subtitle(m_message.completionTokens), Qt::ElideRight, textWidth));

    if (!m_doc || m_text.isNull())
        return;
    QList<QAbstractTextDocumentLayout::Selection> selections;
    if (m_selActive) {
        // The count includes the paragraph end that closes a document, so the last cursor position
        // is one less: "abc" counts 4 and ends at 3.
        const int end = m_doc->characterCount() - 1;
        // A missing end point means the selection goes on beyond this tile on that side, so it
        // runs from the start or to the end. Both are clamped, as the text may have become shorter
        // since they were set.
        const int a = qBound(0, m_selFrom ? m_selFrom->offset : 0, end);
        const int b = qBound(0, m_selTo ? m_selTo->offset : end, end);
        if (b > a) {
            QTextCursor cursor(m_doc.get());
            cursor.setPosition(a);
            cursor.setPosition(b, QTextCursor::KeepAnchor);
            QTextCharFormat f;
            f.setBackground(faded(c.accent, 0.35));
            selections.append({cursor, f});
        }
    }
    drawDocument(p, m_doc.get(), m_text.topLeft(), c.textBody, selections);
}

void SummaryTile::resizeEvent(QResizeEvent *event)
{
    TranscriptTile::resizeEvent(event);
    layoutAt(width());
}

void SummaryTile::mousePressEvent(QMouseEvent *event)
{
    layoutAt(width());
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton || !m_header.contains(pos)) {
        event->ignore(); // the summary's text is selected through the transcript
        return;
    }
    event->accept();
    // Tested before folding, because the button lies inside the header. A click on it while busy
    // does nothing, but it is still used up here and does not fold the tile.
    if (m_undo.contains(pos)) {
        if (!m_busy && m_actions.undoCompaction)
            m_actions.undoCompaction(m_message.id);
        return;
    }
    setExpanded(!isExpanded());
}

void SummaryTile::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    const bool overUndo = m_undo.contains(pos);
    if (overUndo != m_undoHovered) {
        m_undoHovered = overUndo;
        update(m_undo);
    }
    if (m_header.contains(pos))
        setCursor(overUndo && m_busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    else
        setCursor(m_text.contains(pos) ? Qt::IBeamCursor : Qt::ArrowCursor);
    event->ignore();
}

void SummaryTile::leaveEvent(QEvent *event)
{
    if (m_undoHovered) {
        // Also repaints, so that the hover disc does not stay behind after the pointer has left
        // the tile.
        m_undoHovered = false;
        update(m_undo);
    }
    TranscriptTile::leaveEvent(event);
}

bool SummaryTile::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        // Passing the button's rectangle makes the tip go away once the pointer leaves it. The tip
        // is shown while busy as well.
        if (m_undo.contains(help->pos()))
            QToolTip::showText(help->globalPos(), kUndoTip, this, m_undo);
        else
            QToolTip::hideText();
        return true;
    }
    return TranscriptTile::event(event);
}

std::optional<TextPoint> SummaryTile::hitTest(QPoint pos) const
{
    // A folded summary has no text to hit, even if its document still exists.
    if (!m_doc || m_text.isNull())
        return std::nullopt;
    // Above the text counts as its start and below as its end, so drags through the tile go on.
    if (pos.y() < m_text.top())
        return TextPoint{0, 0};
    if (pos.y() > m_text.bottom())
        return TextPoint{0, m_doc->characterCount() - 1};
    const int offset = m_doc->documentLayout()->hitTest(pos - m_text.topLeft(), Qt::FuzzyHit);
    // The first value is 0 throughout, as the tile has a single text. The layout answers -1 when
    // it finds no position, which becomes the start.
    return TextPoint{0, qMax(0, offset)};
}

void SummaryTile::setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to)
{
    // Dragging reports the same points many times; only a real change repaints, and then just the
    // text.
    if (active == m_selActive && from == m_selFrom && to == m_selTo)
        return;
    m_selActive = active;
    m_selFrom = from;
    m_selTo = to;
    update(m_text);
}

QString SummaryTile::selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const
{
    // Folded, nothing of the summary is on screen to select.
    if (!isExpanded())
        return {};
    // Works on the string and not on the document, which exists only once the expanded tile has
    // been laid out. With "0123456789", a start of 4 and no end, the result is "456789".
    const QString text = shownText(m_message.content);
    const int len = int(text.size());
    const int a = qBound(0, from ? from->offset : 0, len);
    const int b = qBound(0, to ? to->offset : len, len);
    return b > a ? text.mid(a, b - a) : QString();
}

} // namespace kv
