#pragma once
#include "kv_export.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>

namespace kv {

struct GfmParserFree {
    void operator()(cmark_parser *p) const { cmark_parser_free(p); }
};
struct GfmNodeFree {
    void operator()(cmark_node *n) const { cmark_node_free(n); }
};
using GfmParser = std::unique_ptr<cmark_parser, GfmParserFree>;
using GfmNode = std::unique_ptr<cmark_node, GfmNodeFree>;

// A Markdown parser with the table, strikethrough, autolink and tasklist extensions attached;
// without them tables parse as paragraphs.
[[nodiscard]] KV_APP_EXPORT GfmParser newGfmParser();

} // namespace kv
