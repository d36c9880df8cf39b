#pragma once
#include "kv_export.h"
#include "ui/chat_colors.h"

#include <QByteArray>
#include <QRectF>
#include <QString>
#include <QTextDocument>
#include <QTextFormat>

#include <memory>
#include <vector>

namespace kv {

// Block properties the reply painter draws itself (the text layout has no side rules).
enum MarkdownProperty {
    QuoteDepthProperty = QTextFormat::UserProperty + 1, // int: block quote nesting
    RuleProperty = QTextFormat::UserProperty + 2,       // bool: a thematic break
    QuoteIdsProperty = QTextFormat::UserProperty + 3,   // QVariantList of int: the enclosing quotes, outermost first
    QuoteRulesProperty = QTextFormat::UserProperty + 4, // QVariantList of qreal: x of each of those quotes' side rule
};

// Block quote geometry: the side rule, then the indent of the quoted text.
constexpr qreal kQuoteRuleWidth = 3;
constexpr qreal kQuoteIndent = kQuoteRuleWidth + 12;

// A reply's Markdown as painted pieces: runs of rich text, and code blocks between them.
// Built from the parse tree, never through HTML, so model text cannot reach a browser or
// fetch anything: raw HTML is shown as text, images as their alt text, links only coloured.
class KV_APP_EXPORT MarkdownDocument {
public:
    struct Segment {
        enum class Kind { Text, Code };
        Kind kind = Kind::Text;
        std::shared_ptr<QTextDocument> doc; // Text
        QString code;                       // Code: the code with one trailing line break removed
        QString language;                   // Code: first word of the fence's info string
    };

    explicit MarkdownDocument(const ChatColors &colors);
    ~MarkdownDocument();

    // Appended text re-parses from the start of the last top-level block only; anything
    // else rebuilds everything. Returns the index of the first segment that changed.
    int setMarkdown(const QString &text);
    [[nodiscard]] const std::vector<Segment> &segments() const { return m_segments; }
    [[nodiscard]] const ChatColors &colors() const { return m_colors; }

    // Paragraph, heading, quote and table text formats, also used by tile painters.
    static void configureDocument(QTextDocument &doc);
    // Where the side rules of the document's block quotes go, one per quote and nesting level:
    // from the top of the quote's first line to the bottom of its last.
    [[nodiscard]] static std::vector<QRectF> quoteRules(QTextDocument &doc);

private:
    struct TopBlock {
        int segment = 0;       // segment index the block starts in
        int docPosition = 0;   // first character position in that segment's document
        qsizetype source = 0;  // byte offset in m_source of the line the block starts on
        bool wasOpen = false;  // the segment's last block was empty before this block began
    };
    class Builder;

    void rebuildFrom(qsizetype sourceOffset);
    void truncateAt(const TopBlock &block);

    ChatColors m_colors;
    QByteArray m_source;
    std::vector<Segment> m_segments;
    std::vector<TopBlock> m_blocks;
    bool m_lastDocOpen = false; // the last text segment's final block is still empty and reusable
    int m_nextQuoteId = 0;      // tells apart quotes that follow one another
};

} // namespace kv
