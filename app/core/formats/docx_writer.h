#pragma once
#include "kv_export.h"

#include "core/formats/markdown_blocks.h"

#include <QByteArray>
#include <QString>

namespace kv {

// A Word document (Office Open XML) rendered from Markdown: the smallest package Word opens, with a fixed style sheet
// (Calibri body, three heading levels, a code style, a table grid), bullet and decimal numbering and an A4 page.
class KV_APP_EXPORT DocxWriter {
public:
    // The .docx file's bytes. A null or blank title, or one the first heading already shows, writes no title
    // paragraph. Throws std::runtime_error only when the ZIP library fails.
    [[nodiscard]] static QByteArray fromMarkdown(const QString &markdown, const QString &title);
    [[nodiscard]] static QByteArray fromBlocks(const QList<Block> &blocks, const QString &title);
};

} // namespace kv
