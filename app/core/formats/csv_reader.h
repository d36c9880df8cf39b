#pragma once
#include "kv_export.h"

#include <QList>
#include <QStringList>

namespace kv {

// Reads comma-separated text into rows of fields. CR LF pairs end lines (a lone CR is an ordinary character);
// a quote opens or closes quoting anywhere in a field and "" inside quotes is one quote. Rows whose fields are all
// empty are dropped; fields are never trimmed; an unclosed quote takes the rest of the text.
[[nodiscard]] KV_APP_EXPORT QList<QStringList> parseCsv(const QString &text);

} // namespace kv
