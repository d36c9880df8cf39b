/*
 * Reads, writes and deletes key/value rows of the settings table. One-off calls hand a lambda to
 * run, while the live query hands the same full read to watch under the table name that both
 * deletes pass to touch.
 */
#include "data/app_database.h"
#include "data/store_operations.h"

namespace kv {

namespace store {

std::optional<QString> getSetting(DbContext &ctx, const QString &key)
{
    const auto row = ctx.selectOne<Setting>(QStringLiteral("SELECT * FROM settings WHERE key = ?"), {key});
    // Nullopt means no row has this key; a stored empty value still comes back as a string.
    return row ? std::optional<QString>(row->value) : std::nullopt;
}

} // namespace store

namespace {
SettingsMap readAll(DbContext &ctx)
{
    SettingsMap map;
    for (const Setting &s : ctx.select<Setting>(QStringLiteral("SELECT * FROM settings")))
        map.insert(s.key, s.value);
    return map;
}
} // namespace

QCoro::Task<std::optional<QString>> AppDatabase::getSetting(QString key)
{
    return run([key](DbContext &ctx) { return store::getSetting(ctx, key); });
}

QCoro::Task<> AppDatabase::setSetting(QString key, QString value)
{
    return run([key, value](DbContext &ctx) { ctx.upsert(SettingPatch::insert(key, value)); });
}

QCoro::Task<qint64> AppDatabase::deleteSetting(QString key)
{
    return run([key](DbContext &ctx) {
        const qint64 n = ctx.execute(QStringLiteral("DELETE FROM settings WHERE key = ?"), {key});
        // Runs even when no row matched and n is 0.
        ctx.touch(QStringLiteral("settings"));
        return n;
    });
}

// With prefix "ui_", the key "ui_theme" goes and "uiXtheme" stays. An empty text prefix equals the
// zero-length substr of every non-null key, so it clears them all.
QCoro::Task<qint64> AppDatabase::deleteSettingsWithPrefix(QString prefix)
{
    return run([prefix](DbContext &ctx) {
        // A literal prefix match: under LIKE, "_" and "%" in the prefix would be wildcards.
        const qint64 n =
            ctx.execute(QStringLiteral("DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1"), {prefix});
        ctx.touch(QStringLiteral("settings"));
        return n;
    });
}

QCoro::Task<SettingsMap> AppDatabase::getAllSettings()
{
    return run([](DbContext &ctx) { return readAll(ctx); });
}

LiveQueryPtr<SettingsMap> AppDatabase::watchAllSettings()
{
    return watch<SettingsMap>({QStringLiteral("settings")}, [](DbContext &ctx) { return readAll(ctx); });
}

} // namespace kv
