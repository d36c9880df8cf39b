#include "tools/readable_text.h"

#include <gumbo.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kv {

namespace {

// The lower-case name of an element gumbo has no tag for ("picture", custom elements, "h7").
QByteArray unknownTagName(const GumboElement &element)
{
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QByteArray(piece.data, qsizetype(piece.length)).toLower();
}

bool isDroppedTag(const GumboElement &element)
{
    switch (element.tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_IFRAME: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FORM:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_VIDEO: case GUMBO_TAG_AUDIO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
        return true;
    case GUMBO_TAG_UNKNOWN:
        return unknownTagName(element) == "picture";
    default:
        return false;
    }
}

bool isBlockTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_LI: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_DL: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        return true;
    default:
        return false;
    }
}

// The heading level of h1…h6, and of unknown "h<digit>" tags, which the rule covers as well.
int headingLevel(const GumboElement &element)
{
    switch (element.tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    case GUMBO_TAG_UNKNOWN: {
        const QByteArray name = unknownTagName(element);
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '0' && name[1] <= '9')
            return name[1] - '0';
        return -1;
    }
    default:
        return -1;
    }
}

const char *attribute(const GumboElement &element, const char *name)
{
    const GumboAttribute *found = gumbo_get_attribute(&element.attributes, name);
    return found ? found->value : nullptr;
}

bool isHidden(const GumboElement &element)
{
    if (attribute(element, "hidden"))
        return true;
    const char *aria = attribute(element, "aria-hidden");
    return aria && std::strcmp(aria, "true") == 0;
}

bool isElement(const GumboNode *node)
{
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool isText(const GumboNode *node)
{
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Elements removed from the page before anything is read: the dropped tags and hidden parts.
bool isRemoved(const GumboNode *node)
{
    return isElement(node) && (isDroppedTag(node->v.element) || isHidden(node->v.element));
}

const GumboVector *childrenOf(const GumboNode *node)
{
    if (node->type == GUMBO_NODE_DOCUMENT)
        return &node->v.document.children;
    if (isElement(node))
        return &node->v.element.children;
    return nullptr;
}

// Visits node and its descendants in document order without recursion (pages nest deeply); visit
// returns false to skip a node's subtree, and stop becomes true to end the walk.
template <typename Visit>
void preorder(const GumboNode *root, Visit visit)
{
    std::vector<const GumboNode *> stack{root};
    bool stop = false;
    while (!stack.empty() && !stop) {
        const GumboNode *node = stack.back();
        stack.pop_back();
        if (!visit(node, stop))
            continue;
        if (const GumboVector *children = childrenOf(node)) {
            for (unsigned i = children->length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode *>(children->data[i - 1]));
        }
    }
}

// The text of node's descendants as it stands; skipRemoved leaves out the removed elements.
QString textContent(const GumboNode *node, bool skipRemoved)
{
    QByteArray utf8;
    preorder(node, [&](const GumboNode *each, bool &) {
        if (isText(each)) {
            utf8.append(each->v.text.text);
            return false;
        }
        return !(skipRemoved && isRemoved(each));
    });
    return QString::fromUtf8(utf8);
}

bool isWhite(QChar c)
{
    return c.isSpace();
}

// A text node's text with each run of white space as one blank (its edges kept).
void appendCollapsed(QString &out, const char *utf8)
{
    const QString text = QString::fromUtf8(utf8);
    bool inRun = false;
    for (const QChar c : text) {
        if (isWhite(c)) {
            inRun = true;
            continue;
        }
        if (inRun) {
            out += QLatin1Char(' ');
            inRun = false;
        }
        out += c;
    }
    if (inRun)
        out += QLatin1Char(' ');
}

class Walker {
public:
    explicit Walker(QString &out) : m_out(out) {}

    void walk(const GumboNode *root)
    {
        struct Frame {
            const GumboNode *node;
            unsigned next = 0;
            bool block = false;
            const char *linkHref = nullptr; // an "a" element whose bracket follows its children
        };
        std::vector<Frame> stack;
        if (!enter(root, stack))
            return;
        while (!stack.empty()) {
            Frame &frame = stack.back();
            const GumboVector *children = childrenOf(frame.node);
            if (children && frame.next < children->length) {
                const auto *child = static_cast<const GumboNode *>(children->data[frame.next++]);
                enter(child, stack);
                continue;
            }
            const Frame done = frame;
            stack.pop_back();
            leave(done.node, done.block, done.linkHref);
        }
    }

private:
    QString &m_out;

    template <typename Stack>
    bool enter(const GumboNode *node, Stack &stack)
    {
        if (isText(node)) {
            appendCollapsed(m_out, node->v.text.text);
            return false;
        }
        if (!isElement(node)) {
            if (node->type == GUMBO_NODE_DOCUMENT)
                stack.push_back({node});
            return node->type == GUMBO_NODE_DOCUMENT;
        }
        if (isRemoved(node))
            return false;
        const GumboElement &element = node->v.element;
        const bool block = isBlockTag(element.tag);
        if (block)
            m_out += QLatin1Char('\n');
        if (const int level = headingLevel(element); level >= 0) {
            m_out += QString(level, QLatin1Char('#'));
            m_out += QLatin1Char(' ');
        } else if (element.tag == GUMBO_TAG_LI) {
            m_out += QLatin1String("- ");
        }
        const char *href = element.tag == GUMBO_TAG_A ? attribute(element, "href") : nullptr;
        if (element.tag == GUMBO_TAG_PRE) {
            m_out += textContent(node, true);
            leave(node, block, href);
            return false;
        }
        stack.push_back({node, 0, block, href});
        return true;
    }

    void leave(const GumboNode *node, bool block, const char *href)
    {
        if (href && std::strncmp(href, "http", 4) == 0) {
            const QString target = QString::fromUtf8(href);
            const QString text = textContent(node, true).trimmed();
            if (!text.isEmpty() && text != target)
                m_out += QLatin1String(" (") + target + QLatin1Char(')');
        }
        if (block)
            m_out += QLatin1Char('\n');
    }
};

// Blanks, tabs and no-break spaces run together; line breaks lose the blanks around them, keep at
// most one empty line between paragraphs and none before a list item; the ends are trimmed.
QString clean(const QString &text)
{
    QString spaced;
    spaced.reserve(text.size());
    bool blank = false;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QChar(0x00A0)) {
            blank = true;
            continue;
        }
        if (c == QLatin1Char('\n')) {
            blank = false;
            spaced += c;
            continue;
        }
        if (blank && !(!spaced.isEmpty() && spaced.back() == QLatin1Char('\n')))
            spaced += QLatin1Char(' ');
        blank = false;
        spaced += c;
    }
    if (blank && !(!spaced.isEmpty() && spaced.back() == QLatin1Char('\n')))
        spaced += QLatin1Char(' ');

    QString out;
    out.reserve(spaced.size());
    const qsizetype n = spaced.size();
    for (qsizetype i = 0; i < n;) {
        if (spaced[i] != QLatin1Char('\n')) {
            out += spaced[i++];
            continue;
        }
        qsizetype run = 0;
        while (i < n && spaced[i] == QLatin1Char('\n')) {
            ++run;
            ++i;
        }
        const bool listItem = i + 1 < n && spaced[i] == QLatin1Char('-') && spaced[i + 1] == QLatin1Char(' ');
        out += QString(listItem ? 1 : std::min<qsizetype>(run, 2), QLatin1Char('\n'));
    }
    return out.trimmed();
}

struct OutputDeleter {
    void operator()(GumboOutput *output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

} // namespace

QString ReadableText::fromHtml(const QString &html)
{
    const QByteArray utf8 = html.toUtf8();
    const std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), size_t(utf8.size())));
    const GumboNode *document = output->document;

    // The title comes from the whole page, before anything is removed.
    std::optional<QString> title;
    preorder(document, [&](const GumboNode *node, bool &stop) {
        if (isElement(node) && node->v.element.tag == GUMBO_TAG_TITLE) {
            title = textContent(node, false).trimmed();
            stop = true;
            return false;
        }
        return true;
    });

    // The main content: the first main, else article, else [role="main"], else the body, else the
    // document element; none of them inside a removed part (a main inside a nav is not the root).
    const GumboNode *main = nullptr;
    const GumboNode *article = nullptr;
    const GumboNode *roleMain = nullptr;
    const GumboNode *body = nullptr;
    preorder(document, [&](const GumboNode *node, bool &stop) {
        if (!isElement(node))
            return node->type == GUMBO_NODE_DOCUMENT;
        if (isRemoved(node))
            return false;
        const GumboElement &element = node->v.element;
        if (element.tag == GUMBO_TAG_MAIN && !main) {
            main = node;
            stop = true;
        } else if (element.tag == GUMBO_TAG_ARTICLE && !article) {
            article = node;
        } else if (element.tag == GUMBO_TAG_BODY && !body) {
            body = node;
        }
        if (!roleMain) {
            const char *role = attribute(element, "role");
            if (role && std::strcmp(role, "main") == 0)
                roleMain = node;
        }
        return true;
    });
    const GumboNode *root = main ? main : article ? article : roleMain ? roleMain : body ? body : output->root;

    QString buffer;
    buffer.reserve(html.size() / 2);
    Walker(buffer).walk(root);
    const QString text = clean(buffer);

    if (title && !title->isEmpty() && !text.startsWith(*title))
        return *title + QStringLiteral("\n\n") + text;
    return text;
}

QString ReadableText::truncate(const QString &text, int maxTokens)
{
    const qsizetype limit = qsizetype(maxTokens) * 4;
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QStringLiteral("\n…[truncated at %1 tokens]").arg(maxTokens);
}

QString ReadableText::insideWrapper(QString text, const QString &tag)
{
    const QString closing = QStringLiteral("</") + tag;
    for (qsizetype at = text.indexOf(closing, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(closing, at + closing.size() + 1, Qt::CaseInsensitive))
        text.insert(at + 1, QLatin1Char('\\'));
    return text;
}

QString ReadableText::attributeValue(QString value)
{
    return value.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
}

} // namespace kv
