#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QString>

namespace kv {

// Plain text a model can read cheaply.
class KV_APP_EXPORT ReadableText {
public:
    // The page's title, then the text of its main content: headings marked "#", list items "- ", link
    // targets in brackets, blank lines between paragraphs; navigation, scripts, forms, media and hidden
    // parts left out. Never fails on malformed HTML. Blocking work: call it off the event loop; it
    // throws OperationCancelled soon after cancel is set. Only the first kMaxHtmlBytes are read, and
    // the page ends where its elements nest deeper than kMaxDepth (the HTML parser's time grows with
    // the square of the depth); either cut adds kCutMark.
    [[nodiscard]] static QString fromHtml(const QString &html, CancellationTokenPtr cancel = {});

    static constexpr int kMaxDepth = 512;
    static constexpr qsizetype kMaxHtmlBytes = 8 * 1024 * 1024;
    static const QString kCutMark;

    // At most maxTokens × 4 characters, then a line break and "…[truncated at <maxTokens> tokens]".
    [[nodiscard]] static QString truncate(const QString &text, int maxTokens);

    // Untrusted text shown inside <tag …>…</tag>: every "</tag" in any letter case becomes "<\/tag",
    // so the text cannot close its own wrapper.
    [[nodiscard]] static QString insideWrapper(QString text, const QString &tag);
    // A value for a double-quoted attribute of such a wrapper.
    [[nodiscard]] static QString attributeValue(QString value);
};

} // namespace kv
