/*
 * Supplies the database and the secret store as shared objects and turns the database's settings
 * query into a live stream. The stream watches databaseProvider, so it runs on the same database
 * as the other providers.
 */
#include "core/state/app_providers.h"

#include "core/state/live_stream.h"
#include "core/platform/secret_store.h"
#include "data/app_database.h"

namespace kv {

const Provider<std::shared_ptr<AppDatabase>> databaseProvider{
    [](Ref) { return std::make_shared<AppDatabase>(); }, QStringLiteral("databaseProvider")};

const Provider<std::shared_ptr<SecretStore>> secretStoreProvider{
    [](Ref) { return std::make_shared<SecretStore>(); }, QStringLiteral("secretStoreProvider")};

const StreamProvider<SettingsMap> settingsMapProvider{
    [](StreamRef<SettingsMap> ref) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchAllSettings());
    },
    QStringLiteral("settingsMapProvider")};

} // namespace kv
