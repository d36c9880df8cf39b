#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/records.h"

#include <QList>
#include <optional>

namespace kv {

// All profiles by sort order, then creation time.
extern KV_APP_EXPORT const StreamProvider<QList<Profile>> profilesProvider;

// The profile the workspace works with: the stored choice while that profile exists, else the first one.
class KV_APP_EXPORT ActiveProfileId : public AsyncNotifier<std::optional<QString>> {
public:
    // Makes id active at once and stores it; the profile is not checked.
    QCoro::Task<> select(QString id);

protected:
    QCoro::Task<std::optional<QString>> build(Ref ref) override;
};
extern KV_APP_EXPORT const AsyncNotifierProvider<ActiveProfileId> activeProfileIdProvider;

// The active profile; none while the id or the list is not there yet, or no profile has the id.
extern KV_APP_EXPORT const Provider<std::optional<Profile>> activeProfileProvider;

// A profile's API key from the keyring (none when there is no key).
extern KV_APP_EXPORT const FutureProviderFamily<std::optional<QString>> apiKeyProvider;

} // namespace kv
