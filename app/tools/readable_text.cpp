#include "tools/readable_text.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kv {

namespace {

// Looks at the token every few thousand steps of a walk.
class Pace {
public:
    explicit Pace(CancellationTokenPtr token) : m_token(std::move(token)) {}
    void step()
    {
        if ((++m_steps & 4095) == 0)
            CancellationToken::throwIfCancelled(m_token);
    }

private:
    CancellationTokenPtr m_token;
    quint32 m_steps = 0;
};

bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':'
        || c == '_';
}

bool isOneOf(const QByteArray &name, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (name == n)
            return true;
    }
    return false;
}

// Elements that never hold children, or whose end the parser supplies when a sibling starts: neither
// deepens the page.
bool nestsNothing(const QByteArray &name)
{
    return isOneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                          "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd",
                          "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "rb", "rt", "rp", "rtc",
                          "colgroup", "html", "head", "body"});
}

// Elements whose content the parser reads as text up to their own end tag (not noscript: its content
// is parsed as markup here, since no script runs).
bool holdsRawText(const QByteArray &name)
{
    return isOneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

qsizetype indexOfInsensitive(const QByteArray &utf8, const QByteArray &needle, qsizetype from)
{
    for (qsizetype at = utf8.indexOf('<', from); at >= 0; at = utf8.indexOf('<', at + 1)) {
        if (at + needle.size() <= utf8.size() && qstrnicmp(utf8.constData() + at, needle.constData(), needle.size()) == 0)
            return at;
    }
    return -1;
}

// The page up to the first element that would open deeper than maxDepth, found in one pass that
// follows the parser's rules roughly: an end tag closes back to its open element, void and
// self-ending elements (and self-closing ones inside svg or math) add nothing, raw text is skipped.
// The estimate errs towards deeper, so a real page is never cut short of maxDepth true levels.
qsizetype depthCut(const QByteArray &utf8, int maxDepth, Pace &pace)
{
    std::vector<QByteArray> open;
    int foreign = 0; // open svg or math elements
    const qsizetype n = utf8.size();
    const char *d = utf8.constData();
    qsizetype at = 0;
    while ((at = utf8.indexOf('<', at)) >= 0) {
        pace.step();
        const qsizetype tagStart = at;
        if (qstrncmp(d + at, "<!--", std::min<qsizetype>(4, n - at)) == 0 && n - at >= 4) {
            const qsizetype end = utf8.indexOf("-->", at + 4);
            if (end < 0)
                break;
            at = end + 3;
            continue;
        }
        const bool closing = at + 1 < n && d[at + 1] == '/';
        qsizetype nameStart = at + (closing ? 2 : 1);
        if (nameStart >= n || !((d[nameStart] >= 'a' && d[nameStart] <= 'z') || (d[nameStart] >= 'A' && d[nameStart] <= 'Z'))) {
            at = nameStart;
            continue;
        }
        qsizetype nameEnd = nameStart;
        while (nameEnd < n && isNameByte(d[nameEnd]))
            ++nameEnd;
        const QByteArray name = utf8.mid(nameStart, nameEnd - nameStart).toLower();
        const qsizetype close = utf8.indexOf('>', nameEnd);
        if (close < 0)
            break;
        at = close + 1;
        if (closing) {
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (*it != name)
                    continue;
                for (auto each = open.end() - 1;; --each) {
                    if (*each == "svg" || *each == "math")
                        --foreign;
                    if (each == it.base() - 1)
                        break;
                }
                open.erase(it.base() - 1, open.end());
                break;
            }
            continue;
        }
        if (holdsRawText(name)) {
            const qsizetype end = indexOfInsensitive(utf8, "</" + name, at);
            if (end < 0)
                break;
            at = end;
            continue;
        }
        if (name == "plaintext")
            break;
        const bool selfClosed = d[close - 1] == '/';
        if (nestsNothing(name) || (selfClosed && foreign > 0))
            continue;
        if (int(open.size()) >= maxDepth)
            return tagStart;
        if (name == "svg" || name == "math")
            ++foreign;
        open.push_back(name);
    }
    return -1;
}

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
void preorder(const GumboNode *root, Pace &pace, Visit visit)
{
    std::vector<const GumboNode *> stack{root};
    bool stop = false;
    while (!stack.empty() && !stop) {
        pace.step();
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
QString textContent(const GumboNode *node, bool skipRemoved, Pace &pace)
{
    QByteArray utf8;
    preorder(node, pace, [&](const GumboNode *each, bool &) {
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
void appendCollapsed(QString &out, QStringView text)
{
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

qsizetype countNonSpace(QStringView text)
{
    qsizetype n = 0;
    for (const QChar c : text)
        n += c.isSpace() ? 0 : 1;
    return n;
}

// One pass over the content root. A link's own text (its descendants' text as it stands) decides
// whether its target is added; it is read from a running copy of all text so far instead of walking
// the link's subtree again, which would cost the square of the depth for nested links.
class Walker {
public:
    Walker(QString &out, Pace &pace) : m_out(out), m_pace(pace) {}

    void walk(const GumboNode *root)
    {
        std::vector<Frame> stack;
        if (!enter(root, stack))
            return;
        while (!stack.empty()) {
            m_pace.step();
            Frame &frame = stack.back();
            const GumboVector *children = childrenOf(frame.node);
            if (children && frame.next < children->length) {
                const auto *child = static_cast<const GumboNode *>(children->data[frame.next++]);
                enter(child, stack);
                continue;
            }
            const Frame done = frame;
            stack.pop_back();
            leave(done);
        }
    }

private:
    struct Frame {
        const GumboNode *node;
        unsigned next = 0;
        bool block = false;
        const char *linkHref = nullptr; // an "a" element whose bracket follows its children
        qsizetype rawStart = 0;         // where its text begins in m_raw
        qsizetype nonSpaceStart = 0;    // m_nonSpace when it began
    };

    QString &m_out;
    Pace &m_pace;
    QString m_raw;            // every text node's text as it stands, in document order
    qsizetype m_nonSpace = 0; // non-space characters in m_raw
    qsizetype m_lastNonSpace = -1;

    void appendRaw(QStringView text)
    {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (!text[i].isSpace()) {
                ++m_nonSpace;
                m_lastNonSpace = m_raw.size() + i;
            }
        }
        m_raw += text;
    }

    // Whether the trimmed text since the frame began is empty, or equal to target.
    [[nodiscard]] bool textEmptyOrEqual(const Frame &frame, const QString &target) const
    {
        const qsizetype nonSpace = m_nonSpace - frame.nonSpaceStart;
        if (nonSpace == 0)
            return true;
        // The trimmed text ends at the last non-space; it equals target when target's characters end
        // there and hold every non-space character since the start (target begins with "http").
        const qsizetype tailStart = m_lastNonSpace + 1 - target.size();
        return tailStart >= frame.rawStart && nonSpace == countNonSpace(target)
            && QStringView(m_raw).mid(tailStart, target.size()) == target;
    }

    template <typename Stack>
    bool enter(const GumboNode *node, Stack &stack)
    {
        if (isText(node)) {
            const QString text = QString::fromUtf8(node->v.text.text);
            appendCollapsed(m_out, text);
            appendRaw(text);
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
        const Frame frame{node, 0, block, href, m_raw.size(), m_nonSpace};
        if (element.tag == GUMBO_TAG_PRE) {
            const QString text = textContent(node, true, m_pace);
            m_out += text;
            appendRaw(text);
            leave(frame);
            return false;
        }
        stack.push_back(frame);
        return true;
    }

    void leave(const Frame &frame)
    {
        if (frame.linkHref && std::strncmp(frame.linkHref, "http", 4) == 0) {
            const QString target = QString::fromUtf8(frame.linkHref);
            if (!textEmptyOrEqual(frame, target))
                m_out += QLatin1String(" (") + target + QLatin1Char(')');
        }
        if (frame.block)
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

const QString ReadableText::kCutMark = QStringLiteral("\n…[the rest of the page is left out: too large or nested too deeply]");

QString ReadableText::fromHtml(const QString &html, CancellationTokenPtr cancel)
{
    Pace pace(cancel);
    QByteArray utf8 = html.toUtf8();
    bool cut = false;
    if (utf8.size() > kMaxHtmlBytes) {
        utf8.truncate(kMaxHtmlBytes);
        cut = true;
    }
    if (const qsizetype at = depthCut(utf8, kMaxDepth, pace); at >= 0) {
        utf8.truncate(at);
        cut = true;
    }
    CancellationToken::throwIfCancelled(cancel);
    // Parse errors are not read, and recording each one copies the open elements.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    const std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size())));
    CancellationToken::throwIfCancelled(cancel);
    const GumboNode *document = output->document;

    // The title comes from the whole page, before anything is removed.
    std::optional<QString> title;
    preorder(document, pace, [&](const GumboNode *node, bool &stop) {
        if (isElement(node) && node->v.element.tag == GUMBO_TAG_TITLE) {
            title = textContent(node, false, pace).trimmed();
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
    preorder(document, pace, [&](const GumboNode *node, bool &stop) {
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
    Walker(buffer, pace).walk(root);
    QString text = clean(buffer);
    if (cut)
        text += text.isEmpty() ? kCutMark.trimmed() : kCutMark;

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
