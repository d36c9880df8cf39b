/*
 * Turns Markdown into a list of segments: runs of non-code blocks share one QTextDocument, and a
 * code block becomes a segment of its own. setMarkdown compares the new text with the old; for an
 * append it cuts the output back with truncateAt and lets rebuildFrom parse just the tail,
 * otherwise it starts over. A Builder walks the parsed tree and writes into the MarkdownDocument's
 * segments, noting for every top-level block its source offset and output position so that a later
 * append can resume there. The flag m_lastDocOpen, shared by all these steps, says that the last
 * text document ends in an empty block waiting to be filled. quoteRules later reads the quote
 * properties stored on the blocks to work out the side rules.
 */
#include "features/chat/transcript/markdown_document.h"
#include "core/formats/gfm_parser.h"

#include "ui/chat_fonts.h"


#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>

#include <cstring>

namespace kv {

namespace {

constexpr qreal kBodyPx = 13.5;
constexpr qreal kTablePx = 12.5;
// Must equal the indent width set in configureDocument, because attachToList subtracts this amount
// and Qt adds the other back.
constexpr int kListIndent = 20;

// cmark returns null where a node has no such string; that becomes an empty QString.
QString str(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

// Extension nodes such as tables get their type numbers at run time, so they can't be case labels
// and are told apart by name.
bool isType(cmark_node *node, const char *type) { return std::strcmp(cmark_node_get_type_string(node), type) == 0; }

} // namespace

// Parses one stretch of source and appends the result to the document's segments. It lives for a
// single run; what must outlast it (segments, top blocks, the open flag, the quote id counter) is
// kept in m_md.
class MarkdownDocument::Builder {
public:
    // `tail` has to begin at the start of a line, and baseOffset is where it sits in the whole
    // source, in bytes.
    Builder(MarkdownDocument &md, QByteArray tail, qsizetype baseOffset)
        : m_md(md), m_colors(md.m_colors), m_source(std::move(tail)), m_base(baseOffset)
    {
        m_lineStarts.push_back(0);
        for (qsizetype i = 0; i < m_source.size(); ++i)
            if (m_source.at(i) == '\n')
                m_lineStarts.push_back(i + 1);
    }

    void run()
    {
        const GfmNode root = parseGfm(m_source);
        for (cmark_node *n = cmark_node_first_child(root.get()); n; n = cmark_node_next(n)) {
            // Has to come before block(), since it records where the output ends and whether the
            // last block is open before this node adds anything.
            recordTopBlock(n);
            block(n);
        }
    }

private:
    // --- segments and blocks ---
    QTextDocument *textDoc()
    {
        // A new document is made when there is no segment yet or the last one is code. A fresh
        // QTextDocument already holds one empty block, hence the open flag.
        auto &segs = m_md.m_segments;
        if (segs.empty() || segs.back().kind != Segment::Kind::Text) {
            Segment s;
            s.kind = Segment::Kind::Text;
            s.doc = std::make_shared<QTextDocument>();
            configureDocument(*s.doc);
            segs.push_back(std::move(s));
            m_md.m_lastDocOpen = true;
        }
        return segs.back().doc.get();
    }

    // Saves what truncateAt needs to remove this block and everything after it.
    void recordTopBlock(cmark_node *n)
    {
        TopBlock tb;
        const int line = cmark_node_get_start_line(n);
        const qsizetype lineStart = line >= 1 && size_t(line) <= m_lineStarts.size() ? m_lineStarts[size_t(line - 1)] : 0;
        tb.source = m_base + lineStart;
        auto &segs = m_md.m_segments;
        if (cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK || segs.empty() || segs.back().kind != Segment::Kind::Text) {
            // The index is that of the segment about to be added. The position -1 tells truncateAt
            // to drop that segment whole instead of cutting inside it.
            tb.segment = int(segs.size()); // starts a new segment
            tb.docPosition = -1;
        } else {
            tb.segment = int(segs.size()) - 1;
            // characterCount includes the final paragraph separator, so one less is the end
            // position: a document holding "abc" counts 4 and gives 3.
            tb.docPosition = segs.back().doc->characterCount() - 1;
            // Lets truncateAt restore the flag, so that the rebuilt block again fills the empty
            // block or inserts one, as it did the first time.
            tb.wasOpen = m_md.m_lastDocOpen;
        }
        m_md.m_blocks.push_back(tb);
    }

    // Starts a block in the current text document, reusing its empty last block.
    QTextCursor newBlock(const QTextBlockFormat &bf, const QTextCharFormat &cf)
    {
        QTextDocument *doc = textDoc();
        QTextCursor cur(doc);
        cur.movePosition(QTextCursor::End);
        // Filling the empty block avoids a blank line at the top of a document or after a table.
        // Both branches leave the flag false, because the last block is then taken.
        if (m_md.m_lastDocOpen) {
            cur.setBlockFormat(bf);
            cur.setBlockCharFormat(cf);
            m_md.m_lastDocOpen = false;
        } else {
            cur.insertBlock(bf, cf);
        }
        return cur;
    }

    QTextCharFormat bodyFormat() const
    {
        QTextCharFormat f;
        f.setFont(chatFont(kBodyPx));
        f.setForeground(m_colors.textBody);
        return f;
    }

    QTextBlockFormat paragraphFormat() const
    {
        QTextBlockFormat bf;
        // Fixed, so inline code in another font doesn't change the line spacing; body text gets
        // 13.5 * 1.6 = 21.6.
        bf.setLineHeight(kBodyPx * 1.6, QTextBlockFormat::FixedHeight);
        // Items of a list sit close together; list() gives the gap of 10 back to the last block of
        // an outermost list.
        bf.setBottomMargin(m_listDepth > 0 ? 2 : 10);
        bf.setLeftMargin(m_x);
        markQuoted(bf);
        return bf;
    }

    // The painter draws one side rule per enclosing quote over all of that quote's blocks.
    void markQuoted(QTextFormat &f) const
    {
        // Blocks outside quotes carry no property, which quoteRules reads as an empty id list and
        // takes as the end of any open quote.
        if (m_quoteIds.isEmpty())
            return;
        f.setProperty(QuoteDepthProperty, int(m_quoteIds.size()));
        f.setProperty(QuoteIdsProperty, m_quoteIds);
        f.setProperty(QuoteRulesProperty, m_quoteRules);
    }

    // --- block nodes ---
    void block(cmark_node *n)
    {
        switch (cmark_node_get_type(n)) {
        case CMARK_NODE_PARAGRAPH:
            paragraph(n, paragraphFormat(), bodyFormat());
            break;
        case CMARK_NODE_HEADING:
            heading(n);
            break;
        case CMARK_NODE_BLOCK_QUOTE:
            // The counter belongs to the document and isn't restarted for a new Builder, so a
            // quote added by an append can't share an id with an earlier one and have its rule
            // joined to it.
            m_quoteIds << m_md.m_nextQuoteId++;
            // Taken before the indent is added: the rule stands at the quote's outer edge and the
            // text kQuoteIndent to its right. Children see the new values, and all three are
            // undone afterwards.
            m_quoteRules << m_x;
            m_x += kQuoteIndent;
            for (cmark_node *c = cmark_node_first_child(n); c; c = cmark_node_next(c))
                block(c);
            m_x -= kQuoteIndent;
            m_quoteIds.removeLast();
            m_quoteRules.removeLast();
            break;
        case CMARK_NODE_LIST:
            list(n);
            break;
        case CMARK_NODE_CODE_BLOCK:
            codeBlock(n);
            break;
        // Raw HTML is shown as its source text, not interpreted.
        case CMARK_NODE_HTML_BLOCK:
            literalBlock(str(cmark_node_get_literal(n)));
            break;
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextBlockFormat bf;
            // The rule is an empty block marked by this property. The 1 pixel font and line height
            // keep it from taking the room of a text line.
            bf.setProperty(RuleProperty, true);
            bf.setLeftMargin(m_x);
            markQuoted(bf);
            bf.setLineHeight(1, QTextBlockFormat::FixedHeight);
            bf.setTopMargin(8);
            bf.setBottomMargin(12);
            QTextCharFormat cf;
            cf.setFont(chatFont(1));
            newBlock(bf, cf);
            break;
        }
        default:
            // Any other unknown container is passed through, so its children still show.
            if (isType(n, "table"))
                table(n);
            else
                for (cmark_node *c = cmark_node_first_child(n); c; c = cmark_node_next(c))
                    block(c);
            break;
        }
    }

    void paragraph(cmark_node *n, const QTextBlockFormat &bf, const QTextCharFormat &cf, const QString &prefix = {})
    {
        QTextCursor cur = newBlock(bf, cf);
        // Set by list() just for the first paragraph of a bulleted or numbered item; the block
        // must exist before it can join the list.
        if (m_pendingList) {
            attachToList(cur);
        }
        if (!prefix.isEmpty())
            cur.insertText(prefix, cf);
        inlines(cur, n, cf);
    }

    void heading(cmark_node *n)
    {
        const int level = cmark_node_get_heading_level(n);
        // Levels 4 to 6 use the body size and differ from body text by weight and colour.
        const qreal px = level == 1 ? 18 : level == 2 ? 15.5 : level == 3 ? 14 : kBodyPx;
        QTextBlockFormat bf = paragraphFormat();
        bf.setLineHeight(px * 1.4, QTextBlockFormat::FixedHeight);
        // Must be read before newBlock clears the flag. A heading that fills the block after a
        // table gets no top margin, as the table's own bottom margin of 12 already separates them.
        bf.setTopMargin(m_md.m_lastDocOpen ? 0 : 6);
        bf.setBottomMargin(8);
        bf.setHeadingLevel(level);
        QTextCharFormat cf;
        cf.setFont(chatFont(px, QFont::Medium));
        cf.setForeground(m_colors.text);
        QTextCursor cur = newBlock(bf, cf);
        inlines(cur, n, cf);
    }

    void literalBlock(QString text)
    {
        // cmark ends the literal with a newline, which would show as an extra empty line.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        QTextCursor cur = newBlock(paragraphFormat(), bodyFormat());
        // Line separators keep the text in one block; plain newlines would split it and put the
        // paragraph gap between its lines.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        cur.insertText(text, bodyFormat());
    }

    void codeBlock(cmark_node *n)
    {
        QString code = str(cmark_node_get_literal(n));
        if (code.endsWith(QLatin1Char('\n')))
            code.chop(1);
        const QString info = str(cmark_node_get_fence_info(n)).trimmed();
        Segment s;
        s.kind = Segment::Kind::Code;
        s.code = code;
        // The first word of the info string: "cpp title=x" gives "cpp", and a fence without info
        // gives an empty language.
        s.language = info.section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
        m_md.m_segments.push_back(std::move(s));
        // The last segment is now code, so no text block is waiting; the next text block makes its
        // own document through textDoc.
        m_md.m_lastDocOpen = false;
        m_pendingList = nullptr;
    }

    // Adds the items of one list, nested ones by recursion through block(). Bullets and numbers
    // from 1 use a QTextList; other starts and task items put their marker into the text.
    void list(cmark_node *n)
    {
        const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        QTextListFormat lf;
        lf.setStyle(ordered ? QTextListFormat::ListDecimal
                            : (m_listDepth % 2 == 0 ? QTextListFormat::ListDisc : QTextListFormat::ListCircle));
        // Blocks carry their whole offset as margin; the list's one indent step is taken back off it.
        lf.setIndent(1);
        // Qt's list numbering always starts at 1; other starts are numbered as text.
        const int start = ordered ? cmark_node_get_list_start(n) : 1;
        // A list starting at 3 gets the prefixes "3. ", "4. " and so on, and no QTextList.
        const bool numberAsText = ordered && start != 1;
        int number = start;
        ++m_listDepth;
        m_x += kListIndent;
        QTextList *listObj = nullptr;
        for (cmark_node *item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
            // A task item's box stands where its bullet or number would, hanging left of the text.
            const bool task = isType(item, "tasklist");
            // Points at the local listObj, so that the first item to attach creates the list and
            // later ones join it. It must be null again before this function returns.
            m_pendingList = numberAsText || task ? nullptr : &listObj;
            m_pendingListFormat = lf;
            QString prefix = numberAsText ? QStringLiteral("%1. ").arg(number) : QString();
            ++number;
            // The box replaces a number prefix, though the item still counts in the numbering.
            if (task)
                prefix = cmark_gfm_extensions_get_tasklist_item_checked(item) ? QStringLiteral("\u2611 ")
                                                                              : QStringLiteral("\u2610 ");
            QTextBlockFormat itemFormat = paragraphFormat();
            // The negative indent, as wide as the prefix, pulls the first line left so that the
            // box hangs and wrapped lines align with the text after it.
            if (task)
                itemFormat.setTextIndent(-QFontMetricsF(bodyFormat().font()).horizontalAdvance(prefix));
            bool first = true;
            for (cmark_node *c = cmark_node_first_child(item); c; c = cmark_node_next(c)) {
                if (first && cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH) {
                    paragraph(c, itemFormat, bodyFormat(), prefix);
                } else {
                    if (first) { // an item that starts with something else still gets its bullet
                        // Covers items that open with, say, a nested list or a code block. For
                        // task and text-numbered items attachToList does nothing and the prefix is
                        // the marker; for the others the prefix is empty.
                        QTextCursor cur = newBlock(itemFormat, bodyFormat());
                        attachToList(cur);
                        cur.insertText(prefix, bodyFormat());
                    }
                    // Cleared before the child is built, or a paragraph deeper down would take
                    // this item's bullet.
                    m_pendingList = nullptr;
                    if (cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH)
                        paragraph(c, paragraphFormat(), bodyFormat());
                    else
                        block(c);
                }
                first = false;
                m_pendingList = nullptr;
            }
            m_pendingList = nullptr;
        }
        m_x -= kListIndent;
        --m_listDepth;
        // The list's last block carries the paragraph gap.
        if (m_listDepth == 0 && !m_md.m_segments.empty() && m_md.m_segments.back().kind == Segment::Kind::Text) {
            // Blocks built inside the list got a bottom margin of 2. This waits for depth 0, so
            // nested lists keep the tight spacing, and is skipped when the list ends in a code
            // block.
            QTextCursor cur(m_md.m_segments.back().doc.get());
            cur.movePosition(QTextCursor::End);
            QTextBlockFormat bf = cur.blockFormat();
            bf.setBottomMargin(10);
            cur.setBlockFormat(bf);
        }
    }

    void attachToList(QTextCursor &cur)
    {
        if (!m_pendingList)
            return;
        if (*m_pendingList)
            (*m_pendingList)->add(cur.block());
        else
            *m_pendingList = cur.createList(m_pendingListFormat);
        m_pendingList = nullptr;
        QTextBlockFormat bf = cur.blockFormat();
        // Qt adds one indent step of 20 for the list. A top-level item has a margin of 20, reduced
        // to 0 here, and so its text lands at 20, in line with the item's later paragraphs.
        bf.setLeftMargin(bf.leftMargin() - kListIndent * m_pendingListFormat.indent());
        cur.setBlockFormat(bf);
    }

    void table(cmark_node *n)
    {
        const int cols = cmark_gfm_extensions_get_table_columns(n);
        int rows = 0;
        for (cmark_node *r = cmark_node_first_child(n); r; r = cmark_node_next(r))
            ++rows;
        // insertTable returns null for zero rows or columns, and t is used below without a check.
        if (rows == 0 || cols == 0)
            return;
        QTextDocument *doc = textDoc();
        QTextCursor cur(doc);
        cur.movePosition(QTextCursor::End);
        if (m_md.m_lastDocOpen) {
            // The empty block in front of the table takes no room.
            QTextBlockFormat bf;
            bf.setLineHeight(0, QTextBlockFormat::FixedHeight);
            // Even this flattened block carries the quote marks; without them the side rule would
            // break in front of the table.
            markQuoted(bf);
            cur.setBlockFormat(bf);
            QTextCharFormat tiny;
            tiny.setFont(chatFont(1));
            cur.setBlockCharFormat(tiny);
        }
        QTextTableFormat tf;
        tf.setBorder(0);
        tf.setBorderCollapse(true);
        tf.setCellSpacing(0);
        tf.setCellPadding(7);
        tf.setMargin(0);
        tf.setBottomMargin(12);
        tf.setLeftMargin(m_x);
        tf.setAlignment(Qt::AlignLeft);
        QTextTable *t = cur.insertTable(rows, cols, tf);
        const uint8_t *aligns = cmark_gfm_extensions_get_table_alignments(n);
        int row = 0;
        for (cmark_node *r = cmark_node_first_child(n); r; r = cmark_node_next(r), ++row) {
            const bool header = cmark_gfm_extensions_get_table_row_is_header(r);
            QTextCharFormat cf;
            cf.setFont(chatFont(kTablePx, header ? QFont::Medium : QFont::Normal));
            cf.setForeground(header ? m_colors.textMuted : m_colors.textBody);
            int col = 0;
            // Stops at the column count so that cellAt isn't asked for a cell outside the table.
            for (cmark_node *c = cmark_node_first_child(r); c && col < cols; c = cmark_node_next(c), ++col) {
                QTextTableCell cell = t->cellAt(row, col);
                QTextTableCellFormat cellf;
                cellf.setLeftPadding(8);
                cellf.setRightPadding(8);
                cellf.setTopPadding(7);
                cellf.setBottomPadding(7);
                cellf.setBottomBorder(1);
                cellf.setBottomBorderBrush(m_colors.hairline);
                cellf.setBottomBorderStyle(QTextFrameFormat::BorderStyle_Solid);
                cellf.setTopBorder(0);
                cellf.setLeftBorder(0);
                cellf.setRightBorder(0);
                cellf.setFont(cf.font());
                cell.setFormat(cellf);
                QTextCursor cc = cell.firstCursorPosition();
                QTextBlockFormat bf;
                bf.setLineHeight(kTablePx * 1.4, QTextBlockFormat::FixedHeight);
                // The alignment is stored as a letter, 'l', 'c' or 'r', or 0 when the column sets
                // none; the last falls to left.
                const char a = aligns ? char(aligns[col]) : 0;
                bf.setAlignment(a == 'c' ? Qt::AlignHCenter : a == 'r' ? Qt::AlignRight : Qt::AlignLeft);
                // quoteRules walks the blocks inside cells as well, so unmarked cells would end
                // the quote's rule at the table.
                markQuoted(bf);
                cc.setBlockFormat(bf);
                cc.setBlockCharFormat(cf);
                inlines(cc, c, cf);
            }
        }
        m_md.m_lastDocOpen = true; // the document always keeps a block after a table
    }

    // --- inline nodes ---
    void inlines(QTextCursor &cur, cmark_node *parent, const QTextCharFormat &fmt)
    {
        for (cmark_node *n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
            inlineNode(cur, n, fmt);
    }

    void inlineNode(QTextCursor &cur, cmark_node *n, const QTextCharFormat &fmt)
    {
        switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        // Inline HTML tags appear as typed.
        case CMARK_NODE_HTML_INLINE:
            cur.insertText(str(cmark_node_get_literal(n)), fmt);
            break;
        case CMARK_NODE_SOFTBREAK:
            cur.insertText(QStringLiteral(" "), fmt);
            break;
        case CMARK_NODE_LINEBREAK:
            // A line separator breaks the line without starting a block, so no paragraph margin
            // appears.
            cur.insertText(QString(QChar::LineSeparator), fmt);
            break;
        case CMARK_NODE_CODE: {
            QTextCharFormat f = fmt;
            // setFont replaces all font properties, so code inside bold or italic text doesn't
            // take on those styles.
            f.setFont(chatMonoFont(12.5));
            f.setForeground(m_colors.text);
            f.setBackground(m_colors.surface);
            cur.insertText(str(cmark_node_get_literal(n)), f);
            break;
        }
        case CMARK_NODE_EMPH: {
            QTextCharFormat f = fmt;
            f.setFontItalic(true);
            inlines(cur, n, f);
            break;
        }
        case CMARK_NODE_STRONG: {
            QTextCharFormat f = fmt;
            f.setFontWeight(QFont::DemiBold);
            // The innermost colour wins: bold text inside a link takes this colour, not the
            // accent.
            f.setForeground(m_colors.text);
            inlines(cur, n, f);
            break;
        }
        case CMARK_NODE_LINK: {
            QTextCharFormat f = fmt;
            f.setForeground(m_colors.accent);
            inlines(cur, n, f);
            break;
        }
        case CMARK_NODE_IMAGE: // the alt text only; the picture is never fetched
            inlines(cur, n, fmt);
            break;
        default:
            if (isType(n, "strikethrough")) {
                QTextCharFormat f = fmt;
                f.setFontStrikeOut(true);
                inlines(cur, n, f);
            } else {
                inlines(cur, n, fmt);
            }
            break;
        }
    }

    MarkdownDocument &m_md;
    const ChatColors &m_colors;
    QByteArray m_source;
    qsizetype m_base;
    std::vector<qsizetype> m_lineStarts;
    int m_listDepth = 0;
    qreal m_x = 0;             // left edge of the text of the blocks being built
    QVariantList m_quoteIds;   // the open quotes, outermost first
    QVariantList m_quoteRules; // and the x of each one's side rule
    // Address of the current item's list pointer in list(), or null when the next paragraph gets
    // no bullet.
    QTextList **m_pendingList = nullptr;
    QTextListFormat m_pendingListFormat;
};

MarkdownDocument::MarkdownDocument(const ChatColors &colors) : m_colors(colors) {}
MarkdownDocument::~MarkdownDocument() = default;

void MarkdownDocument::configureDocument(QTextDocument &doc)
{
    doc.setDocumentMargin(0);
    doc.setIndentWidth(20);
    // Appends cut and refill the document again and again, and an undo history would keep the
    // removed text.
    doc.setUndoRedoEnabled(false);
    doc.setDefaultFont(chatFont(kBodyPx));
    QTextOption opt = doc.defaultTextOption();
    // Lets a long word or URL break anywhere instead of running past the width.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(opt);
}

// Walks the blocks in order, holding a stack of open quotes. A quote's rectangle grows with each
// block that lists its id and is emitted once a block lacks it, so an outer quote yields one rule
// across its nested quotes.
std::vector<QRectF> MarkdownDocument::quoteRules(QTextDocument &doc)
{
    struct Run {
        int id;
        qreal x, top, bottom;
    };
    std::vector<Run> open; // by nesting level
    std::vector<QRectF> rules;
    const auto closeFrom = [&](size_t level) {
        // Pops the innermost first, so inner rules come before outer ones in the result.
        for (; open.size() > level; open.pop_back())
            rules.emplace_back(open.back().x, open.back().top, kQuoteRuleWidth, open.back().bottom - open.back().top);
    };
    QAbstractTextDocumentLayout *layout = doc.documentLayout();
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        const QVariantList ids = bf.property(QuoteIdsProperty).toList();
        const QVariantList xs = bf.property(QuoteRulesProperty).toList();
        size_t same = 0;
        // Counts the outer levels shared with the open quotes. With 1 and 2 open, a block marked 1
        // shares one level: quote 2 is closed and quote 1 goes on.
        while (same < open.size() && same < size_t(ids.size()) && open[same].id == ids[qsizetype(same)].toInt())
            ++same;
        // Runs before the check for no ids, so a block outside all quotes closes every open one.
        closeFrom(same);
        if (ids.isEmpty())
            continue;
        const QRectF box = layout->blockBoundingRect(b);
        // The layout's box ends at the last glyph; a fixed line height reaches further down.
        qreal bottom = box.bottom();
        if (bf.lineHeightType() == QTextBlockFormat::FixedHeight && b.layout())
            bottom = box.top() + b.layout()->lineCount() * bf.lineHeight();
        // Minimum and maximum are needed because table cells side by side come one after another
        // here, without moving steadily downwards.
        for (Run &r : open) {
            r.top = qMin(r.top, box.top());
            r.bottom = qMax(r.bottom, bottom);
        }
        for (qsizetype k = qsizetype(same); k < ids.size() && k < xs.size(); ++k)
            open.push_back({ids[k].toInt(), xs[k].toReal(), box.top(), bottom});
    }
    // Quotes that reach the end of the document have no later block to close them.
    closeFrom(0);
    return rules;
}

// Returns the index of the first segment that may have changed; those before it are untouched.
// Unchanged text returns the segment count, and a full rebuild returns 0.
int MarkdownDocument::setMarkdown(const QString &text)
{
    // Compared as UTF-8 because the stored block offsets count bytes, not QString characters.
    const QByteArray next = text.toUtf8();
    const bool appended = !m_blocks.empty() && next.size() >= m_source.size() && next.startsWith(m_source)
                          && !next.mid(m_source.size()).contains("]:"); // a new link definition can change earlier text
    if (next == m_source && !m_segments.empty())
        return int(m_segments.size());
    // Also taken when there are no blocks yet, so the search below has at least one to start from.
    if (!appended) {
        m_source = next;
        m_segments.clear();
        m_blocks.clear();
        m_lastDocOpen = false;
        rebuildFrom(0);
        return 0;
    }
    // The old text's unfinished last line may still change how the block before it ended
    // (a table row, a list marker, a rule), so re-parse from the block open before that line.
    const qsizetype lastLineStart = m_source.lastIndexOf('\n') + 1;
    // For "Intro\n\n- a" the last line starts at 7, where the list block also starts, so k steps
    // back to the paragraph at 0. When the old text ends in a newline there is no unfinished line,
    // and the last block is used.
    size_t k = m_blocks.size() - 1;
    while (k > 0 && m_blocks[k].source >= lastLineStart && lastLineStart < m_source.size())
        --k;
    // A copy, since the resize below destroys the entry; the re-parse records this block again.
    const TopBlock from = m_blocks[k];
    m_blocks.resize(k);
    // Replaced only after lastLineStart was taken from the old text, and before rebuildFrom, which
    // slices the new one.
    m_source = next;
    truncateAt(from);
    rebuildFrom(from.source);
    return from.segment;
}

void MarkdownDocument::truncateAt(const TopBlock &block)
{
    // The block opened its own segment, so that segment and all after it go.
    if (block.docPosition < 0) {
        m_segments.resize(size_t(block.segment));
        m_lastDocOpen = false;
        return;
    }
    // Keeps the segment the block shares with earlier text and drops the later ones.
    m_segments.resize(size_t(block.segment) + 1);
    QTextDocument *doc = m_segments.back().doc.get();
    QTextCursor cur(doc);
    // The position is the end of the preceding text, so the separator in front of the block is
    // removed too and no empty block is left. The document is edited in place, and other holders
    // of the shared pointer see the change.
    cur.setPosition(block.docPosition);
    cur.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cur.removeSelectedText();
    m_lastDocOpen = block.wasOpen;
}

// Expects the segments and blocks to be cut back to this offset already; otherwise the parsed
// blocks would be added twice.
void MarkdownDocument::rebuildFrom(qsizetype sourceOffset)
{
    Builder b(*this, m_source.mid(sourceOffset), sourceOffset);
    b.run();
}

} // namespace kv
