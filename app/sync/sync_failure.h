#pragma once
#include "core/error_text.h"
#include "sync/sync_folder.h"

#include <QString>

#include <exception>

namespace kv::sync {

// The text of a failure as the report shows it.
inline QString failureText(std::exception_ptr failure)
{
    return exceptionMessage(failure, QStringLiteral("unknown failure"));
}

} // namespace kv::sync
