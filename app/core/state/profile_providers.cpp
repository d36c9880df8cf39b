/*
 * Streams the profile list, keeps track of which profile is active and reads each profile's API
 * key. The active id is built from the stored setting checked against the list, and select()
 * replaces it and stores the choice. activeProfileProvider then joins the id with the live list,
 * so watchers get the current row.
 */
#include "core/state/profile_providers.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "core/state/live_stream.h"
#include "core/platform/secret_store.h"

namespace kv {

namespace {

const QString kActiveProfileKey = QStringLiteral("activeProfileId");

} // namespace

const StreamProvider<QList<Profile>> profilesProvider{
    [](StreamRef<QList<Profile>> ref) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchProfiles());
    },
    QStringLiteral("profilesProvider")};

QCoro::Task<std::optional<QString>> ActiveProfileId::build(Ref ref)
{
    const auto db = ref.watch(databaseProvider);
    const std::optional<QString> stored = co_await db->getSetting(kActiveProfileKey);
    const QList<Profile> profiles = co_await ref.future(profilesProvider);
    if (profiles.isEmpty())
        co_return std::nullopt;
    if (stored) {
        for (const Profile &p : profiles)
            if (p.id == *stored)
                co_return stored;
    }
    // Without a stored id, or with one whose profile is gone, the first profile is used: stored
    // "b" with profiles a and c gives a. The list is known not to be empty here.
    co_return profiles.constFirst().id;
}

QCoro::Task<> ActiveProfileId::select(QString id)
{
    // The state changes before the write, so watchers see the choice without waiting for the
    // database.
    setState(std::optional<QString>(id));
    const auto db = databaseProvider.read();
    co_await db->setSetting(kActiveProfileKey, id);
}

const AsyncNotifierProvider<ActiveProfileId> activeProfileIdProvider{QStringLiteral("activeProfileIdProvider")};

const Provider<std::optional<Profile>> activeProfileProvider{
    [](Ref ref) -> std::optional<Profile> {
        const auto id = ref.watch(activeProfileIdProvider);
        const auto profiles = ref.watch(profilesProvider);
        // The order matters, as the last test dereferences the value. An id can be loaded and
        // still be none, when there are no profiles; hence the double dereference below.
        if (!id.hasValue() || !profiles.hasValue() || !*id.valueOrNull())
            return std::nullopt;
        for (const Profile &p : *profiles.valueOrNull())
            if (p.id == **id.valueOrNull())
                return p;
        // Reached when the id and the list are briefly out of step, such as after the active
        // profile was deleted.
        return std::nullopt;
    },
    QStringLiteral("activeProfileProvider")};

const FutureProviderFamily<std::optional<QString>> apiKeyProvider{
    [](Ref ref, QString profileId) -> QCoro::Task<std::optional<QString>> {
        const auto store = ref.watch(secretStoreProvider);
        co_return co_await store->read(SecretStore::profileKeyName(profileId));
    },
    QStringLiteral("apiKeyProvider")};

} // namespace kv
