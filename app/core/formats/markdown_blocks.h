#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>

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

// The spans' texts joined with nothing between them.
[[nodiscard]] KV_APP_EXPORT QString plainText(const Spans &spans);

// True when the first block is a heading whose text equals the title, ignoring letter case and surrounding blanks;
// the writers use it to avoid printing a title twice.
[[nodiscard]] KV_APP_EXPORT bool startsWithTitle(const QList<Block> &blocks, const QString &title);

} // namespace kv
