#include "tools/readable_text.h"

namespace kv {

QString ReadableText::truncate(const QString &text, int maxTokens)
{
    const qsizetype limit = qsizetype(maxTokens) * 4;
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QStringLiteral("\n…[truncated at %1 tokens]").arg(maxTokens);
}

} // namespace kv
