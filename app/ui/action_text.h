#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// Qt reads "&" in the text of actions, menus and buttons as the mark of a keyboard mnemonic: it
// hides the "&" and underlines the next letter. Texts given to those widgets go through this, so
// "Context & compaction…" shows as written.
[[nodiscard]] KV_APP_EXPORT QString actionText(const QString &text);

} // namespace kv
