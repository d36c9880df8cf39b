#pragma once
#include "companion/pairing_service.h"
#include "companion/server_control_client.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "kv_export.h"

#include <chrono>

namespace kv {

// Every paired server, live, oldest first.
extern KV_APP_EXPORT const StreamProvider<QList<Server>> serversProvider;

// Holds the function that makes control clients; tests set another with setState.
class KV_APP_EXPORT ServerClientFactoryHolder : public Notifier<ServerClientFactory> {
public:
    ServerClientFactory build(Ref) override;
};
extern KV_APP_EXPORT const NotifierProvider<ServerClientFactoryHolder> serverClientFactoryProvider;

// A server's device token from the keyring.
extern KV_APP_EXPORT const FutureProviderFamily<std::optional<QString>> serverTokenProvider;
// The control client of a stored server; none when no row has that id.
extern KV_APP_EXPORT const FutureProviderFamily<std::optional<ServerControlClient>> serverClientProvider;
extern KV_APP_EXPORT const Provider<std::shared_ptr<PairingService>> pairingServiceProvider;

// A server's status, polled at once and then every serverStatusInterval() for as long as the
// provider lives; new keys are fetched once when the key version rises. Failures are stream errors.
extern KV_APP_EXPORT const StreamProviderFamily<ServerStatus> serverStatusProvider;
[[nodiscard]] KV_APP_EXPORT std::chrono::milliseconds serverStatusInterval();
KV_APP_EXPORT void setServerStatusInterval(std::chrono::milliseconds interval); // tests

// After new keys or addresses: the profiles' keys, clients and model lists are read again.
KV_APP_EXPORT void invalidateProfileConnections(const QStringList &profileIds);

} // namespace kv
