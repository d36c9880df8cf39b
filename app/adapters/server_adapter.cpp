/*
 * Picks the adapter class for a server type and supplies the answers for adapters that do not
 * override them. The base reports no memory and no statistics, so callers must expect an empty
 * result from either call.
 */
#include "adapters/server_adapter.h"
#include "adapters/llamacpp_adapter.h"
#include "adapters/ollama_adapter.h"
#include "adapters/openai_adapter.h"
#include "adapters/ostrel_adapter.h"

namespace kv {

QString modelStatusLabel(ModelStatus status)
{
    switch (status) {
    case ModelStatus::loaded: return QStringLiteral("Loaded");
    case ModelStatus::loading: return QStringLiteral("Loading");
    case ModelStatus::unloaded: return QStringLiteral("Unloaded");
    case ModelStatus::sleeping: return QStringLiteral("Sleeping");
    case ModelStatus::downloading: return QStringLiteral("Downloading");
    case ModelStatus::failed: return QStringLiteral("Failed");
    case ModelStatus::unknown: return QStringLiteral("Unknown");
    }
    // Reached for a value outside the enum, as the switch has no default; the label is then empty.
    return {};
}

QCoro::Task<std::optional<ServerMemory>> ServerAdapter::memory() const
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<ServerStats>> ServerAdapter::stats() const
{
    co_return std::nullopt;
}

std::shared_ptr<ServerAdapter> ServerAdapter::forType(ServerType type, OpenAiClient client)
{
    switch (type) {
    case ServerType::ostrel: return std::make_shared<OstrelAdapter>(std::move(client));
    case ServerType::llamaCpp: return std::make_shared<LlamaCppAdapter>(std::move(client));
    case ServerType::ollama: return std::make_shared<OllamaAdapter>(std::move(client));
    // openAi and auto_ leave the switch to share the generic adapter; a value outside the enum
    // ends there too.
    case ServerType::openAi:
    case ServerType::auto_: break;
    }
    return std::make_shared<OpenAiAdapter>(std::move(client));
}

} // namespace kv
