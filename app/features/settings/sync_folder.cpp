#include "features/settings/sync_folder.h"

#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

QCoro::Task<> useSyncFolder(QString path)
{
    try {
        // A host without bookmarks gives none: the empty text is stored and the path is used as it is.
        const std::optional<QString> bookmark = co_await nativeBridgeProvider.read()->createBookmark(path);
        const auto db = databaseProvider.read();
        co_await db->setSetting(QStringLiteral("sync.folderPath"), path);
        co_await db->setSetting(QStringLiteral("sync.folderBookmark"), bookmark.value_or(QString()));
        co_await db->setSetting(QStringLiteral("sync.enabled"), QStringLiteral("1"));
    } catch (const std::exception &) {
    }
}

} // namespace kv
