#include "core/formats/markdown_blocks.h"
#include "core/formats/gfm_parser.h"

#include <cstring>
#include <memory>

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
    const QByteArray utf8 = markdown.toUtf8();
    const GfmParser parser = newGfmParser();
    cmark_parser_feed(parser.get(), utf8.constData(), size_t(utf8.size()));
    const GfmNode root(cmark_parser_finish(parser.get()));
    QList<Block> blocks;
    for (cmark_node *n = cmark_node_first_child(root.get()); n; n = cmark_node_next(n))
        appendBlocks(n, blocks);
    return blocks;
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
