#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// Plain text a model can read cheaply.
class KV_APP_EXPORT ReadableText {
public:
    // At most maxTokens × 4 characters, then a line break and "…[truncated at <maxTokens> tokens]".
    [[nodiscard]] static QString truncate(const QString &text, int maxTokens);
};

} // namespace kv
