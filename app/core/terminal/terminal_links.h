#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// A link printed in a terminal line: web addresses with a scheme, local and numeric addresses
// with a port (as development servers print them), and "www." hosts.

// text as it is when it starts with "http://" or "https://", else "http://" + text.
[[nodiscard]] KV_APP_EXPORT QString normaliseLink(const QString &text);

// The link covering index column of line (a UTF-16 index), trailing prose punctuation dropped,
// with its scheme; none when no link covers it.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> linkAt(const QString &line, int column);

} // namespace kv
