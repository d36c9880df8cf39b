#pragma once
#include "adapters/server_adapter.h"
#include "core/providers/providers.h"
#include "kv_export.h"

#include <memory>

namespace kv {

// The server adapter of a profile's client, or null when the profile has no client. It follows
// the profile's client, so a new base URL or server type gives a new adapter.
extern KV_APP_EXPORT const FutureProviderFamily<std::shared_ptr<ServerAdapter>> adapterProvider;

} // namespace kv
