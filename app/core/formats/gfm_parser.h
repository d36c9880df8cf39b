#pragma once
#include "kv_export.h"

#include <QByteArrayView>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>

namespace kv {

struct GfmNodeFree {
    void operator()(cmark_node *n) const { cmark_node_free(n); }
};
using GfmNode = std::unique_ptr<cmark_node, GfmNodeFree>;

// The document tree of UTF-8 Markdown, parsed with the table, strikethrough, autolink and tasklist
// extensions (without them tables parse as paragraphs). Parses run one at a time: the Markdown library
// keeps the extensions' inline characters in one table for the whole process, which each parse fills
// and empties again, so a parse beside another could lose them midway (strikethrough read as tildes).
[[nodiscard]] KV_APP_EXPORT GfmNode parseGfm(QByteArrayView markdown);

} // namespace kv
