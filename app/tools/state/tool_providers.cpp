/*
 * Derives the tool limits and the tool list from the stored settings. The limits follow the
 * settings map, while the list is built asynchronously from the database and the secret store.
 */
#include "tools/state/tool_providers.h"

#include "core/state/app_providers.h"
#include "core/platform/secret_store.h"
#include "data/app_database.h"
#include "tools/assembly/tool_set.h"

namespace kv {

const Provider<ToolSettings> toolSettingsProvider{
    [](Ref ref) { return ToolSettings::fromMap(ref.watch(settingsMapProvider).valueOr({})); },
    QStringLiteral("toolSettingsProvider")};

const FutureProvider<std::vector<std::shared_ptr<Tool>>> toolRegistryProvider{
    [](Ref ref) -> QCoro::Task<std::vector<std::shared_ptr<Tool>>> {
        const auto db = ref.watch(databaseProvider);
        const auto secrets = ref.watch(secretStoreProvider);
        // Reads the database when the builder calls it; the settings map is not watched here.
        SettingsReader readSettings = [db] { return db->getAllSettings(); };
        co_return co_await buildToolRegistry(std::move(readSettings), secrets);
    },
    QStringLiteral("toolRegistryProvider")};

} // namespace kv
