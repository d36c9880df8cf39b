#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"

#include <optional>

namespace kv {

// The project folder of the open conversation: its bookmark resolved by the host, else its
// stored path; none without an open conversation or a project.
extern KV_APP_EXPORT const FutureProvider<std::optional<QString>> activeProjectRootProvider;

} // namespace kv
