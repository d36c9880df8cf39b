#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "tools/tool.h"
#include "tools/tool_settings.h"

#include <memory>
#include <vector>

namespace kv {

// The tool limits of the current settings; the defaults while the settings are still loading.
extern KV_APP_EXPORT const Provider<ToolSettings> toolSettingsProvider;

// The tool set without a project or conversation, from the current settings and keychain. Settings
// screens invalidate it after a tool-related change, so the next build sees the new values.
extern KV_APP_EXPORT const FutureProvider<std::vector<std::shared_ptr<Tool>>> toolRegistryProvider;

} // namespace kv
