/*
 * Converts an HTML page to readable plain text. Gumbo parses the bytes into a tree, and
 * TextCollector walks it in document order, appending to one growing string. That string also
 * serves as the state: its last character decides whether a space, tab or line break is still
 * needed. Hidden elements are skipped with everything below them, block elements stand on their
 * own lines, and table cells are parted by tabs.
 */
#include "html_text.h"

#include <gumbo.h>

#include <vector>

namespace kv::host {
namespace {

// A match drops the whole subtree, because the walk does not descend into it.
bool isHidden(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SVG:
        return true;
    default:
        return false;
    }
}

// Table cells and BR are absent on purpose of the walk, which handles them itself with a tab and
// an unconditional line break.
bool isBlock(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_DD: case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HR: case GUMBO_TAG_LI: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
        return true;
    default:
        return false;
    }
}

class TextCollector {
public:
    // Walks the tree with an explicit stack: deeply nested pages must not exhaust the thread's stack.
    void collect(const GumboNode *root)
    {
        // One open element: the index of its next child, whether its text keeps its whitespace,
        // and whether closing it ends the line.
        struct Frame {
            const GumboNode *node;
            unsigned next;
            bool pre;
            bool block;
        };
        std::vector<Frame> stack;
        stack.push_back({root, 0, false, false});
        while (!stack.empty()) {
            // This reference is invalid once the vector grows, so pre is copied out below and the
            // push is the last step of the loop.
            Frame &frame = stack.back();
            // Gumbo keeps the children of the document and of elements in different union members,
            // so the node type selects which to read.
            const GumboVector &children = frame.node->type == GUMBO_NODE_DOCUMENT
                ? frame.node->v.document.children
                : frame.node->v.element.children;
            // All children are done. A block ends its line here, so text following it starts on a
            // new one.
            if (frame.next >= children.length) {
                if (frame.block)
                    breakLine();
                stack.pop_back();
                continue;
            }
            // The index advances before the child is entered, so the walk resumes at the next
            // sibling when the child is popped.
            const auto *child = static_cast<const GumboNode *>(children.data[frame.next++]);
            const bool pre = frame.pre;
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                appendText(QString::fromUtf8(child->v.text.text), pre);
                continue;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                break;
            default:
                continue;
            }
            const GumboTag tag = child->v.element.tag;
            if (isHidden(tag))
                continue;
            // Adds a break even after another one, so two BR in a row leave an empty line, unlike
            // the breaks around blocks.
            if (tag == GUMBO_TAG_BR) {
                newline();
                continue;
            }
            if (tag == GUMBO_TAG_IMG) {
                // Pictures show their alternative text.
                if (const GumboAttribute *alt = gumbo_get_attribute(&child->v.element.attributes, "alt"))
                    appendText(QString::fromUtf8(alt->value), false);
                continue;
            }
            // Separates a cell from text already on the line: cells a and b in one row give "a", a
            // tab, then "b". The first cell follows the row's line break and gets no tab.
            if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && !m_text.isEmpty() && !m_text.endsWith(QLatin1Char('\n')))
                appendRaw(QStringLiteral("\t"));
            const bool block = isBlock(tag);
            if (block)
                breakLine();
            // Whitespace keeping is inherited, so a CODE element inside PRE keeps its indentation
            // too.
            stack.push_back({child, 0, pre || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA, block});
        }
    }

    [[nodiscard]] QString text() const
    {
        // Trims only the end, on a copy, so the collected text stays as it was.
        QString result = m_text;
        while (result.endsWith(QLatin1Char('\n')) || result.endsWith(QLatin1Char(' ')))
            result.chop(1);
        return result;
    }

private:
    void appendText(const QString &text, bool preformatted)
    {
        if (preformatted) {
            appendRaw(text);
            return;
        }
        QString collapsed;
        collapsed.reserve(text.size());
        // Starts from the end of the collected text, so whitespace collapses across element
        // borders: "Hi " followed by " you" gives "Hi you". At the very start leading whitespace
        // is dropped.
        bool space = m_text.isEmpty() || m_text.back().isSpace();
        for (const QChar c : text) {
            // Only these ASCII characters collapse; a non-breaking space is kept as text.
            if (c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r')
                || c == QLatin1Char('\f')) {
                if (!space)
                    collapsed += QLatin1Char(' ');
                space = true;
            } else {
                collapsed += c;
                space = false;
            }
        }
        appendRaw(collapsed);
    }

    void appendRaw(const QString &text) { m_text += text; }

    void newline()
    {
        // Collapsing can leave one space at the end of a line, which is removed before the break.
        dropTrailingSpace();
        m_text += QLatin1Char('\n');
    }

    // Ends the current line unless one just ended.
    void breakLine()
    {
        dropTrailingSpace();
        // Nested blocks that open or close together therefore cause one break, and the text does
        // not start with an empty line.
        if (!m_text.isEmpty() && !m_text.endsWith(QLatin1Char('\n')))
            m_text += QLatin1Char('\n');
    }

    void dropTrailingSpace()
    {
        while (m_text.endsWith(QLatin1Char(' ')))
            m_text.chop(1);
    }

    QString m_text;
};

} // namespace

QString htmlToText(const QByteArray &html)
{
    GumboOutput *output = gumbo_parse_with_options(&kGumboDefaultOptions, html.constData(),
                                                   static_cast<size_t>(html.size()));
    TextCollector collector;
    // Text is copied into the collector, so the tree can be freed right afterwards, but not before
    // the walk ends.
    collector.collect(output->document);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return collector.text();
}

} // namespace kv::host
