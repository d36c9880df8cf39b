#include "core/formats/markdown_blocks.h"
#include "core/formats/gfm_parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace kv {
namespace {

QString literal(cmark_node *n)
{
    const char *s = cmark_node_get_literal(n);
    return s ? QString::fromUtf8(s) : QString();
}

bool isType(cmark_node *n, const char *type) { return std::strcmp(cmark_node_get_type_string(n), type) == 0; }

// The text an HTML view of the node would hold: images and their alt text are attributes there, not text.
void appendTextContent(cmark_node *n, QString &out)
{
    switch (cmark_node_get_type(n)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK:
        out += literal(n);
        return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
        out += QLatin1Char('\n');
        return;
    case CMARK_NODE_IMAGE:
        return;
    default:
        for (cmark_node *c = cmark_node_first_child(n); c; c = cmark_node_next(c))
            appendTextContent(c, out);
    }
}

QString textContent(cmark_node *n)
{
    QString out;
    appendTextContent(n, out);
    return out;
}

void appendSpans(cmark_node *n, bool bold, bool italic, Spans &out);

void appendChildSpans(cmark_node *n, bool bold, bool italic, Spans &out)
{
    for (cmark_node *c = cmark_node_first_child(n); c; c = cmark_node_next(c))
        appendSpans(c, bold, italic, out);
}

void appendSpans(cmark_node *n, bool bold, bool italic, Spans &out)
{
    switch (cmark_node_get_type(n)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK: {
        // cmark leaves empty text nodes where it strips blanks before a hard break; they are no run.
        QString text = literal(n);
        if (!text.isEmpty())
            out.append(Span{std::move(text), bold, italic, false});
        return;
    }
    case CMARK_NODE_SOFTBREAK:
        out.append(Span{QStringLiteral("\n"), bold, italic, false});
        return;
    case CMARK_NODE_LINEBREAK:
        out.append(Span{QStringLiteral("\n"), false, false, false});
        return;
    case CMARK_NODE_CODE:
        out.append(Span{literal(n), bold, italic, true});
        return;
    case CMARK_NODE_STRONG:
        appendChildSpans(n, true, italic, out);
        return;
    case CMARK_NODE_EMPH:
        appendChildSpans(n, bold, true, out);
        return;
    case CMARK_NODE_IMAGE:
        return;
    case CMARK_NODE_LINK: {
        appendChildSpans(n, bold, italic, out);
        const char *url = cmark_node_get_url(n);
        const QString href = url ? QString::fromUtf8(url) : QString();
        if (href != textContent(n))
            out.append(Span{QStringLiteral(" (") + href + QLatin1Char(')'), false, true, false});
        return;
    }
    default:
        // Strikethrough, nested lists and their items, paragraphs inside items: their text, no separator.
        appendChildSpans(n, bold, italic, out);
    }
}

Spans childSpans(cmark_node *n)
{
    Spans out;
    appendChildSpans(n, false, false, out);
    return out;
}

void appendBlocks(cmark_node *n, QList<Block> &out)
{
    switch (cmark_node_get_type(n)) {
    case CMARK_NODE_HEADING:
        out.append(HeadingBlock{cmark_node_get_heading_level(n), childSpans(n)});
        return;
    case CMARK_NODE_PARAGRAPH:
        out.append(ParagraphBlock{childSpans(n)});
        return;
    case CMARK_NODE_LIST: {
        ListBlock list;
        list.ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        for (cmark_node *item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
            cmark_node *only = cmark_node_first_child(item);
            const bool oneParagraph = only && !cmark_node_next(only) && cmark_node_get_type(only) == CMARK_NODE_PARAGRAPH;
            list.items.append(childSpans(oneParagraph ? only : item));
        }
        out.append(std::move(list));
        return;
    }
    case CMARK_NODE_CODE_BLOCK: {
        QString code = literal(n);
        if (code.endsWith(QLatin1Char('\n')))
            code.chop(1);
        out.append(CodeBlock{code});
        return;
    }
    case CMARK_NODE_HTML_BLOCK: {
        const QString raw = literal(n).trimmed();
        if (!raw.isEmpty())
            out.append(ParagraphBlock{Spans{Span{raw}}});
        return;
    }
    case CMARK_NODE_BLOCK_QUOTE:
        for (cmark_node *c = cmark_node_first_child(n); c; c = cmark_node_next(c))
            appendBlocks(c, out);
        return;
    case CMARK_NODE_THEMATIC_BREAK:
        return;
    default:
        break;
    }
    if (isType(n, "table")) {
        TableBlock table;
        for (cmark_node *row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
            QList<Spans> cells;
            for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                cells.append(childSpans(cell));
            table.rows.append(std::move(cells));
        }
        out.append(std::move(table));
        return;
    }
    if (!textContent(n).trimmed().isEmpty())
        out.append(ParagraphBlock{childSpans(n)});
}

} // namespace

QList<Block> parseMarkdown(const QString &markdown)
{
    MarkdownBlockReader reader(markdown);
    QList<Block> blocks;
    while (reader.readNext(blocks)) {
    }
    return blocks;
}

namespace {

// Columns of indentation at the start of a line (tabs to the next multiple of four) and where its text begins.
std::pair<int, qsizetype> indentation(QStringView line)
{
    int columns = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        if (line[i] == u' ')
            ++columns;
        else if (line[i] == u'\t')
            columns += 4 - columns % 4;
        else
            break;
    }
    return {columns, i};
}

bool isBlank(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

// The length of the run of backticks or tildes a line of text starts with, when it is three or more.
qsizetype fenceRun(QStringView text)
{
    if (text.isEmpty() || (text[0] != u'`' && text[0] != u'~'))
        return 0;
    qsizetype n = 1;
    while (n < text.size() && text[n] == text[0])
        ++n;
    return n >= 3 ? n : 0;
}

bool isAtxHeading(QStringView text)
{
    qsizetype n = 0;
    while (n < text.size() && text[n] == u'#')
        ++n;
    return n >= 1 && n <= 6 && (n == text.size() || text[n] == u' ' || text[n] == u'\t');
}

// Where the Markdown can be cut into parts that each parse to the blocks the whole would have there: before an ATX
// heading at the start of a line that follows a blank line, outside fenced code, at least `partLength` characters
// after the previous cut. Such a heading ends every open block. Cut nowhere when something could reach across it:
// link reference definitions (they apply to the whole document), raw HTML at the start of a line (some of its blocks
// run on past blank lines), fences not at the start of a line (they may belong to a list item, which this scan does
// not follow).
QList<qsizetype> partCuts(const QString &text, qsizetype partLength)
{
    QList<qsizetype> cuts;
    if (text.size() <= partLength || text.contains(QLatin1String("]:")))
        return cuts;
    QChar fenceChar;
    qsizetype fenceLength = 0; // of the open fence, 0 when none is open
    bool previousBlank = true;
    qsizetype lastCut = 0;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        const QStringView line = QStringView(text).mid(start, end - start);
        const qsizetype lineStart = start;
        start = end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n' ? end + 2
                                                                                                            : end + 1;
        const auto [columns, textStart] = indentation(line);
        const QStringView content = line.mid(textStart);
        const bool blank = content.isEmpty();
        const qsizetype run = columns <= 3 ? fenceRun(content) : 0;
        if (fenceLength > 0) {
            if (run >= fenceLength && content[0] == fenceChar && isBlank(content.mid(run)))
                fenceLength = 0;
            previousBlank = false;
            continue;
        }
        if (!blank && columns <= 3) {
            if (content[0] == u'<')
                return {};
            // A backtick fence's info string holds no backticks; with one, the line is text.
            if (run > 0 && (content[0] == u'~' || !content.mid(run).contains(u'`'))) {
                if (columns > 0)
                    return {};
                fenceChar = content[0];
                fenceLength = run;
                previousBlank = false;
                continue;
            }
            if (columns == 0 && previousBlank && lineStart - lastCut >= partLength && isAtxHeading(content)) {
                cuts.append(lineStart);
                lastCut = lineStart;
            }
        }
        previousBlank = blank;
    }
    return cuts;
}

} // namespace

struct MarkdownBlockReader::Tree {
    GfmNode root;
    cmark_node *next = nullptr;
};

MarkdownBlockReader::MarkdownBlockReader(QString markdown, qsizetype partLength)
    : m_markdown(std::move(markdown)), m_cuts(partCuts(m_markdown, partLength))
{
}

MarkdownBlockReader::~MarkdownBlockReader() = default;

bool MarkdownBlockReader::readNext(QList<Block> &blocks)
{
    while (!m_tree || !m_tree->next) {
        if (m_part > m_cuts.size()) {
            m_tree.reset();
            return false;
        }
        const qsizetype from = m_part == 0 ? 0 : m_cuts.at(m_part - 1);
        const qsizetype to = m_part < m_cuts.size() ? m_cuts.at(m_part) : m_markdown.size();
        ++m_part;
        const QByteArray utf8 = QStringView(m_markdown).mid(from, to - from).toUtf8();
        m_tree = std::make_unique<Tree>();
        m_tree->root = parseGfm(utf8);
        m_tree->next = cmark_node_first_child(m_tree->root.get());
    }
    cmark_node *n = m_tree->next;
    m_tree->next = cmark_node_next(n);
    appendBlocks(n, blocks);
    return true;
}

QString plainText(const Spans &spans)
{
    QString out;
    for (const Span &s : spans)
        out += s.text;
    return out;
}

bool startsWithTitle(const QList<Block> &blocks, const QString &title)
{
    if (blocks.isEmpty())
        return false;
    const auto *heading = std::get_if<HeadingBlock>(&blocks.first());
    return heading && plainText(heading->spans).trimmed().toLower() == title.trimmed().toLower();
}

} // namespace kv
