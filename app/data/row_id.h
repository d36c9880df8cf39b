#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// A new row id: a random UUID without braces, as every table's id column holds.
[[nodiscard]] KV_APP_EXPORT QString newRowId();

} // namespace kv
