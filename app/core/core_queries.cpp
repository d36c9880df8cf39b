/*
 * Reads and writes settings, profiles and conversations through SQL. The watch functions return a
 * live query, made from the table names and a function that reads the rows through a DbContext.
 * The others are coroutines that pass such a function to db->run and await it.
 */
#include "core/core_queries.h"

namespace kv::core_queries {

LiveQueryPtr<SettingsMap> watchAllSettings(AppDatabase &db)
{
    return db.watch<SettingsMap>({QStringLiteral("settings")}, [](DbContext &ctx) {
        SettingsMap map;
        for (const Setting &s : ctx.select<Setting>(QStringLiteral("SELECT * FROM \"settings\"")))
            map.insert(s.key, s.value);
        return map;
    });
}

// The pointer and the key are taken by value so that the coroutine frame owns them while it is
// suspended; references could dangle.
QCoro::Task<std::optional<QString>> getSetting(std::shared_ptr<AppDatabase> db, QString key)
{
    // Named first: a capturing lambda inside a co_await expression is miscompiled by g++ 12.
    const auto read = [key](DbContext &ctx) -> std::optional<QString> {
        const auto row = ctx.selectOne<Setting>(QStringLiteral("SELECT * FROM \"settings\" WHERE \"key\" = ?"), {key});
        // A missing row gives none, while a row with an empty value still gives that value.
        return row ? std::optional(row->value) : std::nullopt;
    };
    co_return co_await db->run(read);
}

QCoro::Task<> setSetting(std::shared_ptr<AppDatabase> db, QString key, QString value)
{
    // The upsert covers a new key and a known one alike, so no read is needed first.
    const auto write = [key, value](DbContext &ctx) { ctx.upsert(SettingsCompanion::insert(key, value)); };
    co_await db->run(write);
}

LiveQueryPtr<QList<Profile>> watchProfiles(AppDatabase &db)
{
    return db.watch<QList<Profile>>({QStringLiteral("profiles")}, [](DbContext &ctx) {
        return ctx.select<Profile>(
            QStringLiteral("SELECT * FROM \"profiles\" ORDER BY \"sort_order\" ASC, \"created_at\" ASC"));
    });
}

QCoro::Task<> setDetectedType(std::shared_ptr<AppDatabase> db, QString profileId, std::optional<QString> type)
{
    const auto write = [profileId, type](DbContext &ctx) {
        ProfilesCompanion change;
        change.detectedType = type;
        return ctx.updateByKey(change, profileId);
    };
    co_await db->run(write);
}

LiveQueryPtr<std::optional<Conversation>> watchConversation(AppDatabase &db, QString id)
{
    // The lambda copies id because the returned query outlives this call's parameter.
    return db.watch<std::optional<Conversation>>({QStringLiteral("conversations")}, [id](DbContext &ctx) {
        return ctx.selectOne<Conversation>(QStringLiteral("SELECT * FROM \"conversations\" WHERE \"id\" = ?"), {id});
    });
}

} // namespace kv::core_queries
