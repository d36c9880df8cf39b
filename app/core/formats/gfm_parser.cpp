/*
 * Turns Markdown bytes into a cmark tree owned by the caller, using a new parser for each call and
 * one process-wide lock around the parse.
 */
#include "core/formats/gfm_parser.h"

#include <mutex>

namespace kv {

namespace {

struct GfmParserFree {
    void operator()(cmark_parser *p) const { cmark_parser_free(p); }
};
using GfmParser = std::unique_ptr<cmark_parser, GfmParserFree>;

GfmParser newGfmParser()
{
    // The static initializer runs once even when threads race to it, so registration needs no lock
    // of its own.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    Q_UNUSED(registered);
    GfmParser parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"}) {
        if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    return parser;
}

} // namespace

GfmNode parseGfm(QByteArrayView markdown)
{
    static std::mutex oneAtATime;
    const GfmParser parser = newGfmParser();
    // Held until return, so it covers finish as well as feed.
    const std::lock_guard lock(oneAtATime);
    cmark_parser_feed(parser.get(), markdown.data(), size_t(markdown.size()));
    return GfmNode(cmark_parser_finish(parser.get()));
}

} // namespace kv
