#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// One conversation found by the sidebar search. The snippet marks each matched word with
// U+0001 before and U+0002 after it; cut text shows as "…".
struct KV_APP_EXPORT SearchHit {
    QString conversationId;
    QString title;
    bool isTitle = false;
    QString snippet;

    bool operator==(const SearchHit &) const = default;
};

} // namespace kv
