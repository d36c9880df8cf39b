/*
 * Computes where the parts of a message go, as plain arithmetic on the data, a width and measuring
 * callbacks, without touching a widget. A user's message gets a right-aligned bubble with a button
 * row below. A reply is built by passing a running y through body, output files, sources and
 * footer, each returning or advancing the next free position. Parts that are left out keep null
 * rectangles. messageLayoutChanges tells whether two versions of the data could lay out
 * differently, so it has to follow whatever the layout reads.
 */
#include "features/chat/transcript/message_tile_layout.h"

#include "ui/chat_fonts.h"

#include <QFontMetrics>

namespace kv {

namespace {

constexpr int kMaxColumn = 820;
constexpr int kSide = 24;
constexpr int kBubbleMax = 560;
constexpr int kBubblePadH = 14;
constexpr int kBubblePadV = 10;
constexpr int kTickerHeight = 20;
constexpr int kCodeGap = 6;
constexpr int kButton = 24;

// Places the bubble against the column's right edge, sized to its content. In an 868 px tile the
// column spans x 24 to 843; a text of 100 by 20 without files gives a bubble 128 by 40 at x 716,
// buttons at y 46 and a total height of 92.
void layoutUser(MessageTileLayout &l, const MessageTileMeasures &m, bool hasText, bool readOnly)
{
    const int colW = l.column.width();
    const int inner = qMin(kBubbleMax, colW) - 2 * kBubblePadH;
    const QSize text = hasText && m.userText ? m.userText(inner) : QSize(0, 0);
    const int textW = qMin(inner, text.width());
    const int textH = text.height();
    const QSize att = m.files ? m.files(inner) : QSize(0, 0);
    // The gap separates text from files, so it is dropped when either one is missing.
    const int attGap = att.isEmpty() || textH == 0 ? 0 : 10;
    const int bw = qMax(textW, att.width()) + 2 * kBubblePadH;
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 to get the edge itself.
    // The same holds for bottom() in the steps below.
    l.bubble = QRect(l.column.right() + 1 - bw, 0, bw, textH + attGap + att.height() + 2 * kBubblePadV);
    l.userText = QRect(l.bubble.left() + kBubblePadH, kBubblePadV, textW, textH);
    if (m.files) {
        l.files = QRect(QPoint(l.userText.left(), l.userText.top() + textH + attGap), att);
        l.filesShown = true;
    }
    int y = l.bubble.bottom() + 1 + 6;
    l.copyButton = QRect(l.column.right() + 1 - kButton, y, kButton, kButton);
    if (!readOnly)
        l.editButton = QRect(l.copyButton.x() - kButton, y, kButton, kButton);
    // Measured from a sample text, so the slot's width does not depend on the time being shown.
    const int tw = QFontMetrics(m.fonts.small).horizontalAdvance(QStringLiteral("00:00")) + 4;
    // Without an edit button the time moves right to sit beside Copy; reading editButton.x() then
    // would use a null rectangle.
    l.time = QRect((readOnly ? l.copyButton.x() : l.editButton.x()) - 4 - tw, y, tw, kButton);
    y += kButton;
    l.height = y + 22;
}

// The reasoning or the loading line, the Markdown segments and the ticker; returns the next y.
int layoutReplyBody(MessageTileLayout &l, const MessageTileData &d, const MessageTileMeasures &m)
{
    const int x = l.column.left(), colW = l.column.width();
    int y = 0;
    // The loading line replaces the reasoning: while it shows, reasoning that already exists gets
    // no rectangles.
    if (messageShowsLoading(d)) {
        l.loading = QRect(x, y, colW, kTickerHeight);
        y += kTickerHeight + 8;
    } else if (!d.shownReasoning().isEmpty()) {
        l.reasoningHeader = QRect(x, y, 90, 22);
        y += 22;
        if (m.reasoningOpen) {
            // The text is measured 12 px narrower than the rectangle it gets. Of the 12 px added
            // to its height, 4 lie above and 8 below, so with the 22 px header a 100 px text takes
            // 134 px in all, against 28 px when closed.
            const int h = m.reasoningHeight ? m.reasoningHeight(colW - 12) : 0;
            l.reasoningBody = QRect(x, y + 4, colW, h);
            y += h + 12;
        } else {
            y += 6;
        }
    }
    for (int i = 0; i < int(m.codeSegments.size()); ++i) {
        const int h = m.segmentHeight ? m.segmentHeight(i, colW) : 0;
        // A code block has a 6 px gap above and below it, while text segments touch: a code block
        // 100 px high starts at y + 6 and moves y on by 112.
        if (!m.codeSegments[i]) {
            l.segments[i] = QRect(x, y, colW, h);
            y += h;
        } else {
            l.segments[i] = QRect(x, y + kCodeGap, colW, h);
            y += h + 2 * kCodeGap;
        }
    }
    if (messageShowsWorkingWords(d) || messageShowsCaret(d)) {
        l.ticker = QRect(x, y + 2, colW, kTickerHeight);
        y += kTickerHeight + 4;
    }
    return y;
}

// Source chips fill rows left to right after the "Sources" label, wrapping at the column's edge.
int layoutSources(MessageTileLayout &l, const MessageTileData &d, const MessageTileMeasures &m, int y)
{
    l.sourceList = messageSources(d.sourcesJson);
    if (l.sourceList.isEmpty())
        return y;
    const int x = l.column.left(), colW = l.column.width();
    y += 10;
    const QFontMetrics label(m.fonts.small);
    const QFontMetrics chip(m.fonts.chip);
    int cx = x + label.horizontalAdvance(QStringLiteral("Sources")) + 8;
    int cy = y;
    const int chipH = chip.height() + 8;
    for (int i = 0; i < l.sourceList.size(); ++i) {
        const int cw = chip.horizontalAdvance(sourceChipLabel(i + 1, l.sourceList[i])) + 18;
        // The cx > x test lets a chip wider than the column stay on a row of its own instead of
        // wrapping again and leaving an empty row. Wrapped rows start at the column's edge, not
        // under the first chip.
        if (cx + cw > x + colW && cx > x) {
            cx = x;
            cy += chipH + 6;
        }
        l.chips << QRect(cx, cy, cw, chipH);
        cx += cw + 6;
    }
    // Covers the rows from the top of the first to the bottom of the last, including the label's
    // space.
    l.sources = QRect(x, y, colW, cy + chipH - y);
    return l.sources.bottom() + 1;
}

// The status line (with "Continue"), then the figures beside Copy and Retry.
int layoutFooter(MessageTileLayout &l, const MessageTileData &d, const MessageTileMeasures &m, int y)
{
    const int x = l.column.left(), colW = l.column.width();
    const bool showActions = footerShowsActions(d);
    const QStringList figures = footerFigures(d);
    const auto status = footerStatus(d, showActions);
    // With no figures and no status the whole footer is left out, Copy included, and just 4 px are
    // added.
    if (figures.isEmpty() && !status)
        return y + 4;
    y += 10;
    const int top = y;
    if (status) {
        // Text is wrapped 20 px narrower than the rectangle it gets, which is itself capped at 700
        // px. The 10000 px height given below leaves room for the wrapped lines.
        const int maxW = qMin(700, colW) - 20;
        const QRect textBox = QFontMetrics(m.fonts.status).boundingRect(QRect(0, 0, maxW, 10000), Qt::TextWordWrap, status->text);
        l.status = QRect(x, y, qMin(700, colW), qMax(16, textBox.height()));
        if (status->offersContinue) {
            const int cw = QFontMetrics(m.fonts.action).horizontalAdvance(QStringLiteral("Continue")) + 12;
            l.continueButton = QRect(x, l.status.bottom() + 4, cw, 22);
            y = l.continueButton.bottom() + 1;
        } else {
            y = l.status.bottom() + 1;
        }
        y += 6;
    }
    // Space is reserved for Retry only when it is shown, so the figures can use the freed 24 px.
    // They also stay 8 px clear of the buttons.
    const int buttons = showActions ? 2 * kButton : kButton;
    const int figW = colW - buttons - 8;
    const QFontMetrics fm(m.fonts.figures);
    int fx = x, fy = y;
    for (const QString &fig : figures) {
        const int w = fm.horizontalAdvance(fig);
        if (fx + w > x + figW && fx > x) {
            fx = x;
            fy += fm.height() + 4;
        }
        l.figures << QRect(fx, fy, w, kButton);
        l.figureTexts << fig;
        fx += w + 12;
    }
    const int rowBottom = qMax(y + kButton, fy + kButton);
    const int bx = x + colW - buttons;
    // The buttons stay on the first row even when the figures wrap to more rows; rowBottom then
    // carries the footer down past the last one.
    l.copyButton = QRect(bx, y, kButton, kButton);
    if (showActions)
        l.retryButton = QRect(bx + kButton, y, kButton, kButton);
    y = rowBottom;
    l.footer = QRect(x, top, colW, y - top);
    return y;
}

} // namespace

MessageTileFonts MessageTileFonts::standard()
{
    // The values fill the struct by position, so their order must match the field order: small,
    // chip, status, action, figures.
    return {chatFont(11), chatFont(11.5), chatFont(12), chatFont(12, QFont::Medium), chatMonoFont(11)};
}

bool messageShowsLoading(const MessageTileData &m)
{
    return m.status == MessageStatus::Streaming && m.modelLoading.has_value();
}

bool messageShowsWorkingWords(const MessageTileData &m)
{
    // Differs from messageShowsCaret only in whether text has arrived. The two therefore never
    // hold together, and both give way to the loading line.
    return !m.isUser() && m.status == MessageStatus::Streaming && m.shownText().isEmpty() && !m.modelLoading;
}

bool messageShowsCaret(const MessageTileData &m)
{
    return !m.isUser() && m.status == MessageStatus::Streaming && !m.shownText().isEmpty() && !m.modelLoading;
}

MessageTileLayout layoutMessageTile(const MessageTileData &data, int width, const MessageTileMeasures &measures)
{
    MessageTileLayout l;
    l.width = width;
    // The column is the width less 24 px a side, held between 100 and 820: width 1000 gives 820 at
    // x 90, width 500 gives 452 at x 24. Below 148 px it stops shrinking.
    const int colW = qMax(100, qMin(kMaxColumn, width - 2 * kSide));
    l.column = QRect((width - colW) / 2, 0, colW, 0);
    if (data.isUser()) {
        layoutUser(l, measures, !data.content.isEmpty(), data.readOnly);
        return l;
    }
    int y = layoutReplyBody(l, data, measures);
    if (measures.files) {
        // Output files wait under the tool calls until the run is over.
        l.filesShown = !data.inToolRun;
        if (l.filesShown) {
            y += 8;
            l.files = QRect(QPoint(l.column.left(), y), measures.files(colW));
            y += l.files.height();
        }
    }
    // Inside a tool run the sources and footer are held back and the bottom margin shrinks from 22
    // to 6 px, keeping the reply close to the tool tiles after it.
    if (!data.inToolRun) {
        y = layoutSources(l, data, measures, y);
        y = layoutFooter(l, data, measures, y);
    }
    l.height = y + (data.inToolRun ? 6 : 22);
    return l;
}

// Must cover each input that can change a rectangle or a measured text. A field newly read by the
// layout has to be compared here too, or the tile would keep its old geometry after that field
// changes.
bool messageLayoutChanges(const MessageTileData &a, const MessageTileData &b, bool reasoningOpen)
{
    if (a.role != b.role || a.attachments != b.attachments || a.readOnly != b.readOnly)
        return true;
    if (a.isUser())
        return a.content != b.content;
    const QString ra = a.shownReasoning(), rb = b.shownReasoning();
    // Closed reasoning takes a fixed height, so only its appearing or vanishing matters; while
    // open, each text change can alter the wrapping.
    if (reasoningOpen ? ra != rb : ra.isEmpty() != rb.isEmpty())
        return true;
    if (a.shownText() != b.shownText() || a.inToolRun != b.inToolRun || a.sourcesJson != b.sourcesJson)
        return true;
    if (messageShowsLoading(a) != messageShowsLoading(b) || messageShowsWorkingWords(a) != messageShowsWorkingWords(b)
        || messageShowsCaret(a) != messageShowsCaret(b))
        return true;
    const bool actionsA = footerShowsActions(a), actionsB = footerShowsActions(b);
    // Comparing the finished strings instead of the raw numbers ignores changes that rounding
    // hides: 1210 ms and 1240 ms both read "1.2s". The status comparison also covers its text and
    // the "Continue" offer.
    return actionsA != actionsB || footerFigures(a) != footerFigures(b) || footerStatus(a, actionsA) != footerStatus(b, actionsB);
}

} // namespace kv
