#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>

#include <memory>
#include <variant>

namespace kv {

// A run of text with its emphasis; `text` may hold line breaks.
struct KV_APP_EXPORT Span {
    QString text;
    bool bold = false;
    bool italic = false;
    bool code = false;

    bool operator==(const Span &) const = default;
};

using Spans = QList<Span>;

struct KV_APP_EXPORT HeadingBlock {
    int level = 1; // 1..6
    Spans spans;
    bool operator==(const HeadingBlock &) const = default;
};

struct KV_APP_EXPORT ParagraphBlock {
    Spans spans;
    bool operator==(const ParagraphBlock &) const = default;
};

struct KV_APP_EXPORT ListBlock {
    QList<Spans> items;
    bool ordered = false;
    bool operator==(const ListBlock &) const = default;
};

struct KV_APP_EXPORT CodeBlock {
    QString text;
    bool operator==(const CodeBlock &) const = default;
};

// The first row is the header row; rows may differ in length.
struct KV_APP_EXPORT TableBlock {
    QList<QList<Spans>> rows;
    bool operator==(const TableBlock &) const = default;
};

// The flat document model both document writers render: Markdown a model wrote, with images, nesting, alignment
// and link styling flattened or dropped, so every writer shows the same content.
using Block = std::variant<HeadingBlock, ParagraphBlock, ListBlock, CodeBlock, TableBlock>;

// GitHub-flavoured Markdown (tables, strikethrough, autolinks, task lists) reduced to blocks in document order.
// Texts carry the characters as written: no HTML escaping.
[[nodiscard]] KV_APP_EXPORT QList<Block> parseMarkdown(const QString &markdown);

// The same blocks, read off a bit at a time, so that a caller can work on the first blocks while the rest is still
// to parse. Long Markdown is parsed in parts of about `partLength` characters where it can be cut without changing
// the blocks (before a heading, with some constructs ruling cuts out), each part when reading reaches it. Used by one
// thread at a time.
class KV_APP_EXPORT MarkdownBlockReader {
public:
    static constexpr qsizetype kPartLength = 32768;

    explicit MarkdownBlockReader(QString markdown, qsizetype partLength = kPartLength);
    ~MarkdownBlockReader();
    MarkdownBlockReader(const MarkdownBlockReader &) = delete;
    MarkdownBlockReader &operator=(const MarkdownBlockReader &) = delete;

    // Appends the blocks of the next top-level element (it may have none) and returns true; false once all are read.
    bool readNext(QList<Block> &blocks);

    // Where the parts after the first start (offsets into the Markdown).
    [[nodiscard]] const QList<qsizetype> &cuts() const { return m_cuts; }

private:
    struct Tree;

    QString m_markdown;
    QList<qsizetype> m_cuts;
    qsizetype m_part = 0; // parts parsed so far
    std::unique_ptr<Tree> m_tree; // of the part being read
};

// The spans' texts joined with nothing between them.
[[nodiscard]] KV_APP_EXPORT QString plainText(const Spans &spans);

// True when the first block is a heading whose text equals the title, ignoring letter case and surrounding blanks;
// the writers use it to avoid printing a title twice.
[[nodiscard]] KV_APP_EXPORT bool startsWithTitle(const QList<Block> &blocks, const QString &title);

} // namespace kv
