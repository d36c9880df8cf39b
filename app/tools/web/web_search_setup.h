#pragma once
#include "kv_export.h"
#include "tools/tool.h"
#include "tools/tool_settings.h"
#include "tools/web/search_gate.h"
#include "tools/web/web_http.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace kv {

class SecretStore;

// Whether a SearXNG base URL (trimmed) can be searched: valid in strict mode, http or https, with a host.
// Anything else counts as not configured rather than failing every reply.
[[nodiscard]] KV_APP_EXPORT bool isUsableSearxngUrl(const QString &text);

// web_search for these settings, or null when the chosen provider is not configured. Keys come from
// the store's cached search keys, trimmed; a blank key counts as none. A keychain failure reaches the caller.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::shared_ptr<Tool>> makeWebSearchTool(
    ToolSettings settings, std::shared_ptr<const SecretStore> secrets, WebClientMaker makeClient = defaultWebClientMaker(),
    std::shared_ptr<SearchGate> gate = SearchGate::instance());

} // namespace kv
