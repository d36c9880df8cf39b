/*
 * Builds a profile's server adapter by awaiting its client and handing a copy of it to the factory
 * that picks the class by server type.
 */
#include "adapters/adapter_provider.h"

#include "core/state/model_providers.h"
#include "core/client/openai_client.h"

namespace kv {

const FutureProviderFamily<std::shared_ptr<ServerAdapter>> adapterProvider{
    [](Ref ref, QString profileId) -> QCoro::Task<std::shared_ptr<ServerAdapter>> {
        const std::shared_ptr<OpenAiClient> client = co_await ref.future(clientProvider(profileId));
        if (!client)
            co_return std::shared_ptr<ServerAdapter>();
        co_return ServerAdapter::forType(client->type(), *client);
    },
    QStringLiteral("adapterProvider")};

} // namespace kv
