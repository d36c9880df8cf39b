/*
 * Reads and writes the profiles and servers tables through tasks and live queries, each
 * AppDatabase method handing a lambda to run, transaction or watch. Arguments are captured by
 * value, because the work may run after the call has returned. The store functions hold the rule
 * for a departing profile's conversations: they go to an heir if another profile exists and are
 * deleted otherwise. They take a DbContext, so deleteProfile can run them in the same transaction
 * as its own delete.
 */
#include "data/app_database.h"
#include "data/store_operations.h"

namespace kv {

namespace store {

// The active profile wins if it is among the others; if not, the first by sort_order and then
// created_at does. With A, B and C in that order and C active, releasing A gives C, while
// releasing C itself gives A.
std::optional<Profile> heirOfProfile(DbContext &ctx, const QString &id)
{
    const QList<Profile> others = ctx.select<Profile>(
        QStringLiteral("SELECT * FROM profiles WHERE id <> ? ORDER BY sort_order, created_at"), {id});
    if (others.isEmpty())
        return std::nullopt;
    const std::optional<QString> active = getSetting(ctx, QStringLiteral("activeProfileId"));
    for (const Profile &p : others) {
        if (active && p.id == *active)
            return p;
    }
    return others.first();
}

// A chat that is handed over also takes the heir's default model in place of its own. Its
// updated_at becomes the later of now and the stored value plus one: with 1000 stored, a clock at
// 900 gives 1001 and a clock at 5000 gives 5000.
void releaseProfileChats(DbContext &ctx, const QString &id)
{
    const std::optional<Profile> heir = heirOfProfile(ctx, id);
    // With no other profile left nobody can take the conversations, so they are deleted one by
    // one, from a list read in full beforehand.
    if (!heir) {
        const QList<Conversation> chats =
            ctx.select<Conversation>(QStringLiteral("SELECT * FROM conversations WHERE profile_id = ?"), {id});
        for (const Conversation &c : chats)
            ctx.transaction([&] { deleteConversation(ctx, c.id); });
        return;
    }
    // A new version, strictly above the stored one: on other machines an equal version would be
    // settled by the tie rule and the hand-over could be lost there.
    ctx.execute(QStringLiteral("UPDATE conversations SET profile_id = ?, model = ?, updated_at = max(?, updated_at + 1) "
                               "WHERE profile_id = ?"),
                {heir->id, toSql(heir->defaultModel), toSql(QDateTime::currentDateTime()), id});
    ctx.touch(QStringLiteral("conversations"));
}

} // namespace store

QCoro::Task<std::optional<Profile>> AppDatabase::getProfile(QString id)
{
    return run([id](DbContext &ctx) {
        return ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM profiles WHERE id = ?"), {id});
    });
}

LiveQueryPtr<QList<Profile>> AppDatabase::watchProfiles()
{
    return watch<QList<Profile>>({QStringLiteral("profiles")}, [](DbContext &ctx) {
        return ctx.select<Profile>(QStringLiteral("SELECT * FROM profiles ORDER BY sort_order, created_at"));
    });
}

QCoro::Task<> AppDatabase::upsertProfile(ProfilePatch patch)
{
    return run([patch](DbContext &ctx) { ctx.upsert(patch); });
}

QCoro::Task<> AppDatabase::deleteProfile(QString id)
{
    return transaction([id](DbContext &ctx) {
        // The conversations leave first, so none refers to a missing profile at any point, and the
        // shared transaction keeps a failed delete from leaving them moved.
        store::releaseProfileChats(ctx, id);
        ctx.execute(QStringLiteral("DELETE FROM profiles WHERE id = ?"), {id});
        ctx.touch(QStringLiteral("profiles"));
    });
}

QCoro::Task<std::optional<Profile>> AppDatabase::heirOfProfile(QString id)
{
    return run([id](DbContext &ctx) { return store::heirOfProfile(ctx, id); });
}

QCoro::Task<> AppDatabase::releaseProfileChats(QString id)
{
    return transaction([id](DbContext &ctx) { store::releaseProfileChats(ctx, id); });
}

QCoro::Task<qint64> AppDatabase::setDetectedType(QString id, std::optional<QString> type)
{
    return run([id, type](DbContext &ctx) {
        ProfilePatch c;
        // A nullopt type is still a value to write: it clears the column instead of leaving it
        // alone. This patch does not set updatedAt.
        c.detectedType = type;
        return ctx.updateByKey(c, id);
    });
}

QCoro::Task<> AppDatabase::setDefaultModel(QString id, QString model)
{
    return run([id, model](DbContext &ctx) {
        ProfilePatch c;
        c.defaultModel = std::optional<QString>(model);
        c.updatedAt = QDateTime::currentDateTime();
        (void)ctx.updateByKey(c, id);
    });
}

QCoro::Task<std::optional<Profile>> AppDatabase::profileForEngine(QString serverId, ServerEngine engine)
{
    return run([serverId, engine](DbContext &ctx) {
        return ctx.selectOne<Profile>(
            QStringLiteral("SELECT * FROM profiles WHERE server_id = ? AND server_engine = ?"), {serverId, toSql(engine)});
    });
}

QCoro::Task<std::optional<Server>> AppDatabase::getServer(QString id)
{
    return run([id](DbContext &ctx) {
        return ctx.selectOne<Server>(QStringLiteral("SELECT * FROM servers WHERE id = ?"), {id});
    });
}

QCoro::Task<std::optional<Server>> AppDatabase::getServerByHost(QString host)
{
    return run([host](DbContext &ctx) {
        return ctx.selectOne<Server>(QStringLiteral("SELECT * FROM servers WHERE host = ?"), {host});
    });
}

LiveQueryPtr<QList<Server>> AppDatabase::watchServers()
{
    return watch<QList<Server>>({QStringLiteral("servers")}, [](DbContext &ctx) {
        return ctx.select<Server>(QStringLiteral("SELECT * FROM servers ORDER BY created_at"));
    });
}

QCoro::Task<> AppDatabase::upsertServer(ServerPatch patch)
{
    return run([patch](DbContext &ctx) { ctx.upsert(patch); });
}

QCoro::Task<> AppDatabase::deleteServer(QString id)
{
    return transaction([id](DbContext &ctx) {
        // Profiles outlive their server: both link columns are cleared together, before the row
        // they point to goes.
        ctx.execute(QStringLiteral("UPDATE profiles SET server_id = NULL, server_engine = NULL WHERE server_id = ?"),
                    {id});
        ctx.execute(QStringLiteral("DELETE FROM servers WHERE id = ?"), {id});
        ctx.touch(QStringLiteral("profiles"));
        ctx.touch(QStringLiteral("servers"));
    });
}

} // namespace kv
