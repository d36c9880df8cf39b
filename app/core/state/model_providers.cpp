/*
 * Builds a model client for each profile, lists its models and works out the server type of
 * profiles set to auto. clientProvider combines the profile's address and type with its key, and
 * modelsProvider asks that client for the list. When the client's type is still auto, the list
 * also starts detectServerType, which stores its finding in the database. The finding returns
 * through the profile list and effectiveServerType, which changes the client's inputs.
 */
#include "core/state/model_providers.h"

#include "core/state/app_providers.h"
#include "core/client/openai_client.h"
#include "core/client/probe.h"
#include "core/state/profile_providers.h"
#include "core/providers/await_provider.h"
#include "data/app_database.h"

#include <QSet>
#include <QUrl>

#include <stdexcept>

namespace kv {

namespace {

// What a client is made from. While the profiles have not loaded there is nothing to decide yet.
struct ClientInputs {
    bool loaded = false;
    std::optional<QString> baseUrl;
    ServerType type = ServerType::auto_;
    // Watching through a selector compares these values, so a change to another field of the
    // profile leaves the client alone.
    friend bool operator==(const ClientInputs &, const ClientInputs &) = default;
};

ClientInputs clientInputs(const AsyncValue<QList<Profile>> &profiles, const QString &id)
{
    ClientInputs inputs;
    // A list that failed before it ever loaded counts as holding no profile.
    if (!profiles.hasValue() && !profiles.hasError())
        return inputs;
    inputs.loaded = true;
    // An id that is not in the list leaves baseUrl unset, which clientProvider answers with a null
    // client.
    for (const Profile &p : profiles.valueOr({})) {
        if (p.id == id) {
            inputs.baseUrl = p.baseUrl;
            inputs.type = effectiveServerType(p);
            break;
        }
    }
    return inputs;
}

// Ids of profiles with a detection under way, shared by all calls. The set has no lock, so it must
// stay on one thread.
QSet<QString> &detectingType()
{
    static QSet<QString> ids;
    return ids;
}

class MalformedBaseUrl : public std::runtime_error {
public:
    explicit MalformedBaseUrl(const QString &url)
        : std::runtime_error(QStringLiteral("Invalid base URL: %1").arg(url).toStdString())
    {
    }
};

} // namespace

const FutureProviderFamily<std::shared_ptr<OpenAiClient>> clientProvider{
    [](Ref ref, QString profileId) -> QCoro::Task<std::shared_ptr<OpenAiClient>> {
        const auto select = [profileId](const AsyncValue<QList<Profile>> &profiles) {
            return clientInputs(profiles, profileId);
        };
        ClientInputs inputs = ref.watch(profilesProvider, select);
        // Until the list arrives; its arrival changes the inputs and so rebuilds this client.
        while (!inputs.loaded) {
            co_await detail::NextChange(profilesProvider.node());
            // The provider may have been disposed during the wait, and ref must not be read after
            // that.
            if (!ref.mounted())
                throw ProviderCancelled();
            inputs = clientInputs(ref.read(profilesProvider), profileId);
        }
        if (!inputs.baseUrl)
            co_return std::shared_ptr<OpenAiClient>();
        const std::optional<QString> apiKey = co_await ref.future(apiKeyProvider(profileId));
        const QUrl url(*inputs.baseUrl, QUrl::StrictMode);
        // A text such as example.com/v1 parses as a valid relative URL, so the missing scheme
        // needs its own test.
        if (!url.isValid() || url.scheme().isEmpty())
            throw MalformedBaseUrl(*inputs.baseUrl);
        co_return std::make_shared<OpenAiClient>(apiKey, url, inputs.type);
    },
    QStringLiteral("clientProvider")};

const FutureProviderFamily<QList<ModelInfo>> modelsProvider{
    [](Ref ref, QString profileId) -> QCoro::Task<QList<ModelInfo>> {
        const std::shared_ptr<OpenAiClient> client = co_await ref.future(clientProvider(profileId));
        if (!client)
            co_return QList<ModelInfo>();
        const QList<ModelInfo> models = co_await client->listModels();
        // Not awaited, so the list does not wait for a probe to finish.
        if (client->type() == ServerType::auto_)
            (void)detectServerType(ref.read(databaseProvider), profileId, client, models);
        co_return models;
    },
    QStringLiteral("modelsProvider")};

// Catches everything, a cancelled provider included, so callers cannot tell a failure from an
// empty list.
QCoro::Task<QList<ModelInfo>> modelsOrEmpty(QString profileId)
{
    try {
        co_return co_await awaitProvider(modelsProvider(profileId));
    } catch (...) {
        co_return QList<ModelInfo>();
    }
}

ServerType effectiveServerType(const Profile &profile)
{
    const ServerType chosen = serverTypeFromKey(profile.serverType);
    // A profile set to auto with nothing detected yet stays auto, which is what lets detection
    // start.
    return chosen == ServerType::auto_ ? serverTypeFromKey(profile.detectedType) : chosen;
}

QCoro::Task<> detectServerType(std::shared_ptr<AppDatabase> db, QString profileId,
                               std::shared_ptr<OpenAiClient> client, QList<ModelInfo> models)
{
    if (client->type() != ServerType::auto_)
        co_return;
    if (detectingType().contains(profileId))
        co_return;
    // Nothing suspends between the test and this insertion, so two calls for one profile cannot
    // both get through.
    detectingType().insert(profileId);
    try {
        ServerType hint = ServerProbe::typeFromModels(models);
        // Probing the server is kept for lists that give no hint.
        if (hint == ServerType::auto_) {
            const ProbeResult probed = co_await ServerProbe(*client).run();
            hint = probed.type;
        }
        // An undecided result is not stored, so the profile stays open to a later attempt.
        if (hint != ServerType::auto_)
            co_await db->setDetectedType(profileId, serverTypeKey(hint));
    } catch (...) {
        // Detection is best effort: the next model list tries again.
    }
    // Reached after success and failure alike, since the catch swallows exceptions; an id left
    // behind would block detection for this profile until the program ends.
    detectingType().remove(profileId);
}

} // namespace kv
