#pragma once
#include "kv_export.h"

#include <QString>

#include <exception>

namespace kv {

// exceptionMessage (core/providers/async_value.h) with the caller's own words for a failure that is
// no std::exception. Our exceptions carry their user-facing message in what().
[[nodiscard]] KV_APP_EXPORT QString exceptionMessage(const std::exception_ptr &error, const QString &unknown);

} // namespace kv
