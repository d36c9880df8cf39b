#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/app_settings.h"

#include <memory>

namespace kv {

class AppDatabase;
class SecretStore;

// The local store; opened by its first statement, closed when the provider goes.
extern KV_APP_EXPORT const Provider<std::shared_ptr<AppDatabase>> databaseProvider;
// The keyring-backed secret store.
extern KV_APP_EXPORT const Provider<std::shared_ptr<SecretStore>> secretStoreProvider;
// Every setting, delivered again as a whole after each change of the settings table.
extern KV_APP_EXPORT const StreamProvider<SettingsMap> settingsMapProvider;

} // namespace kv
