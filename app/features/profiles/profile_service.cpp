/*
 * Turns an editor draft into a database row, and stores, finds, tests and deletes profiles in
 * coroutines. A profile lives in two places, its row in the database and its key in the secret
 * store, and the profile id ties them together. Each coroutine catches what its awaited calls
 * throw and hands it back in the return value, as a message, an error or an empty optional.
 */
#include "features/profiles/profile_service.h"

#include "companion/server_providers.h"
#include "core/client/openai_client.h"
#include "core/platform/secret_store.h"
#include "core/providers/async_value.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data/row_id.h"


namespace kv {

ProfilePatch ProfileService::rowFor(const ProfileDraft &draft, const QString &id, const QDateTime &now)
{
    const std::optional<Profile> &profile = draft.profile;
    const ServerType chosen = draft.serverType;
    // A type picked by hand counts as detected too. Under auto_ the last test decides, and without
    // a test the type already stored on the profile is kept.
    ServerType detected = chosen;
    if (chosen == ServerType::auto_)
        detected = draft.lastResult ? draft.lastResult->type
                                    : serverTypeFromKey(profile ? profile->detectedType : std::nullopt);
    // A stored default model is never replaced here. An empty one is filled only when the last
    // test listed exactly one model; with two there is no telling which, so it stays empty.
    std::optional<QString> defaultModel = profile ? profile->defaultModel : std::nullopt;
    if (!defaultModel && draft.lastResult && draft.lastResult->models.size() == 1)
        defaultModel = draft.lastResult->models.constFirst().id;

    ProfilePatch row;
    row.id = id;
    row.name = draft.name;
    row.baseUrl = draft.baseUrl;
    row.serverType = serverTypeKey(chosen);
    // Still auto_ here means nothing was detected, which is stored as no value rather than as a
    // type key.
    row.detectedType = detected == ServerType::auto_ ? std::optional<QString>() : serverTypeKey(detected);
    row.defaultModel = defaultModel;
    row.sortOrder = profile ? profile->sortOrder : qint64(0);
    row.createdAt = profile ? profile->createdAt : now;
    row.updatedAt = now;
    return row;
}

QCoro::Task<std::optional<QString>> ProfileService::save(ProfileDraft draft)
{
    const bool creating = !draft.profile;
    // The id is settled before the first write because the row, the key and the selection all use
    // it.
    const QString id = creating ? newRowId() : draft.profile->id;
    const ProfilePatch row = rowFor(draft, id, QDateTime::currentDateTime());
    const auto db = databaseProvider.read();
    const auto store = secretStoreProvider.read();
    try {
        // The row and key are written before the connections are invalidated, so whatever reads
        // again finds the new values. A throw at any step skips the later ones.
        co_await db->upsertProfile(row);
        co_await store->write(SecretStore::profileKeyName(id), draft.apiKey);
        invalidateProfileConnections({id});
        if (creating)
            co_await activeProfileIdProvider.notifier().select(id);
    } catch (...) {
        co_return exceptionMessage(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<ProfileHeir> ProfileService::heirOf(QString profileId)
{
    const auto db = databaseProvider.read();
    ProfileHeir result;
    try {
        result.heir = co_await db->heirOfProfile(profileId);
    } catch (...) {
        result.failure = exceptionMessage(std::current_exception());
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> ProfileService::remove(QString profileId)
{
    const auto db = databaseProvider.read();
    const auto store = secretStoreProvider.read();
    try {
        // The row goes first: if deleting it throws, the profile that is still there keeps its
        // key.
        co_await db->deleteProfile(profileId);
        co_await store->remove(SecretStore::profileKeyName(profileId));
    } catch (...) {
        co_return exceptionMessage(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ProfileService::readKey(QString profileId)
{
    const auto store = secretStoreProvider.read();
    std::optional<QString> key;
    try {
        key = co_await store->read(SecretStore::profileKeyName(profileId));
    } catch (...) {
    }
    co_return key;
}

QCoro::Task<std::optional<Profile>> ProfileService::find(QString profileId)
{
    const auto db = databaseProvider.read();
    std::optional<Profile> profile;
    try {
        profile = co_await db->getProfile(profileId);
    } catch (...) {
    }
    co_return profile;
}

QCoro::Task<ProfileTest> ProfileService::test(QString key, QUrl url, ServerType type)
{
    const OpenAiClient client(key, url, type);
    ProfileTest outcome;
    try {
        // Built inside the try, so a throw while setting up the probe also ends up in
        // outcome.error.
        const ServerProbe probe(client);
        outcome.result = co_await probe.run(type);
    } catch (...) {
        outcome.error = ConnectionException::from(std::current_exception(), url);
    }
    co_return outcome;
}

} // namespace kv
