/*
 * Stores what a companion server hands out: its row, its device token, a profile for each model
 * engine and the search settings. Pairing and key refreshes both fetch a PairBundle and end in
 * apply, which merges it with what is already stored; a token marks a pairing, a row id marks an
 * update of a known server. The work is done by free coroutines that take their arguments by
 * value, so a running task doesn't depend on the service object staying alive. Forgetting a server
 * removes its token and then its row.
 */
#include "companion/pairing_service.h"

#include "core/platform/secret_store.h"
#include "data/app_database.h"
#include "data/row_id.h"

#include <QDateTime>

namespace kv {

namespace {

// The engines that become profiles, in the order their ids are returned. Searxng is no profile;
// apply writes it to the search settings instead.
const ServerEngine kProfileEngines[] = {ServerEngine::Ostrel, ServerEngine::Router};

// Makes host names comparable: "Mini.Example." and "mini.example" name the same host.
QString comparableHost(QString host)
{
    host = host.toLower();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

// With existingId the row must still exist; without it, a row with the bundle's host is reused, so
// pairing again keeps the server's id and profiles.
QCoro::Task<PairOutcome> apply(std::shared_ptr<AppDatabase> db, std::shared_ptr<SecretStore> secrets, PairBundle bundle,
                               std::optional<QString> controlUrl, std::optional<QString> existingId,
                               std::optional<QString> token, PairingService::TokenChanged tokenChanged)
{
    const QDateTime now = QDateTime::currentDateTime();
    std::optional<Server> existing;
    if (existingId) {
        existing = co_await db->getServer(*existingId);
        // New keys for a server the user forgot must not bring its row back.
        if (!existing)
            throw ServerControlException(ServerControlErrorKind::other, QStringLiteral("Server was removed"));
    } else if (!bundle.host.isEmpty()) { // an empty host would merge unrelated servers
        existing = co_await db->getServerByHost(bundle.host);
    }
    const QString serverId = existing ? existing->id : newRowId();
    // Only a pairing brings a token. A key refresh therefore leaves the stored token and the
    // pairing time alone.
    const bool paired = token.has_value();

    // The address the offered one is measured against: the one just used for pairing, else the
    // stored one.
    const QString trusted = controlUrl && !controlUrl->isEmpty() ? *controlUrl : existing ? existing->controlUrl : QString();
    // What is stored wins for the name and creation time, while a host sent by the server replaces
    // the old one.
    ServerPatch row = ServerPatch::insert(
        serverId, existing ? existing->name : bundle.name,
        !bundle.host.isEmpty() ? bundle.host : existing ? existing->host : QString(),
        PairingService::trustedControlUrl(bundle.controlUrl, trusted),
        paired || !existing ? now : existing->pairedAt, existing ? existing->createdAt : now, now);
    row.sshUser = bundle.user ? bundle.user : existing ? existing->sshUser : std::nullopt;
    row.packageVersion = std::optional<QString>(bundle.version);
    row.keyVersion = bundle.keyVersion;
    // The row goes in before the profiles that carry its id.
    co_await db->upsertServer(row);
    if (paired) {
        // The token is written before the callback runs, so a listener that reads it back gets the
        // new one.
        co_await secrets->write(SecretStore::serverTokenName(serverId), *token);
        if (tokenChanged)
            tokenChanged(serverId);
    }

    QStringList profileIds;
    for (const ServerEngine key : kProfileEngines) {
        const EngineBundle *engine = bundle.engine(key);
        // An engine missing from the bundle leaves its stored profile untouched.
        if (!engine)
            continue;
        const std::optional<Profile> profile = co_await db->profileForEngine(serverId, key);
        // A disabled engine gets no new profile, but an existing one is still updated with the
        // address and key sent.
        if (!engine->enabled && !profile)
            continue;
        const QString profileId = profile ? profile->id : newRowId();
        const QString type = key == ServerEngine::Ostrel ? QStringLiteral("ostrel") : QStringLiteral("llamaCpp");
        ProfilePatch p = ProfilePatch::insert(
            profileId, profile ? profile->name : bundle.name + QStringLiteral(" · ") + engine->title,
            !engine->url.isEmpty() ? engine->url : profile ? profile->baseUrl : QString(),
            profile ? profile->createdAt : now, now);
        p.serverType = type;
        p.detectedType = std::optional<QString>(type);
        // A default model already set on the profile is kept; the server's model only fills a gap.
        p.defaultModel = profile && profile->defaultModel ? profile->defaultModel : engine->model;
        p.sortOrder = profile ? profile->sortOrder : qint64(key == ServerEngine::Ostrel ? 0 : 1);
        p.serverId = std::optional<QString>(serverId);
        p.serverEngine = std::optional<ServerEngine>(key);
        co_await db->upsertProfile(p);
        // A missing or empty key doesn't erase the one stored earlier.
        if (engine->key && !engine->key->isEmpty())
            co_await secrets->write(SecretStore::profileKeyName(profileId), *engine->key);
        profileIds << profileId;
    }

    if (const EngineBundle *searxng = bundle.engine(ServerEngine::Searxng); searxng && searxng->enabled && !searxng->url.isEmpty()) {
        co_await db->setSetting(QStringLiteral("search.searxng.baseUrl"), searxng->url);
        const std::optional<QString> provider = co_await db->getSetting(QStringLiteral("search.provider"));
        // The search provider is set only when none is chosen, so pairing never overrides the
        // user's choice; the address above is replaced each time.
        if (!provider || provider->isEmpty())
            co_await db->setSetting(QStringLiteral("search.provider"), QStringLiteral("searxng"));
    }

    // Read back because the server may have been deleted during the waits above; the caller gets
    // the row as stored.
    const std::optional<Server> stored = co_await db->getServer(serverId);
    if (!stored)
        throw ServerControlException(ServerControlErrorKind::other, QStringLiteral("Server was removed"));
    co_return PairOutcome{*stored, profileIds};
}

QCoro::Task<PairOutcome> pairWith(std::shared_ptr<AppDatabase> db, std::shared_ptr<SecretStore> secrets,
                                  ServerClientFactory factory, QString code, QString deviceName, QString host,
                                  PairingService::TokenChanged tokenChanged)
{
    const QUrl url = ServerControlClient::controlUrlFor(host);
    // No token is passed, since pairing is what yields one.
    const ServerControlClient client = factory(url, std::nullopt);
    const PairBundle bundle = co_await client.pair(deviceName, code);
    // Checked before apply, so an answer without a token stores nothing.
    if (!bundle.token || bundle.token->isEmpty())
        throw ServerControlException(ServerControlErrorKind::other, QStringLiteral("The server did not return a device token"));
    co_return co_await apply(db, secrets, bundle, url.toString(), std::nullopt, bundle.token, std::move(tokenChanged));
}

// Only the id of the given server is used afterwards: apply reads the row anew once the keys have
// arrived, and so notices a server forgotten in the meantime.
QCoro::Task<PairOutcome> refresh(std::shared_ptr<AppDatabase> db, std::shared_ptr<SecretStore> secrets, Server server,
                                 ServerControlClient client)
{
    const PairBundle bundle = co_await client.keys();
    co_return co_await apply(db, secrets, bundle, std::nullopt, server.id, std::nullopt, {});
}

// The token goes first: if removing it fails, the row remains and forgetting can be tried again,
// rather than leaving a token without its server.
QCoro::Task<> forgetServer(std::shared_ptr<AppDatabase> db, std::shared_ptr<SecretStore> secrets, QString serverId,
                           PairingService::TokenChanged tokenChanged)
{
    co_await secrets->remove(SecretStore::serverTokenName(serverId));
    if (tokenChanged)
        tokenChanged(serverId);
    co_await db->deleteServer(serverId);
}

} // namespace

PairingService::PairingService(std::shared_ptr<AppDatabase> database, std::shared_ptr<SecretStore> secrets,
                               ServerClientFactory clientFactory, TokenChanged tokenChanged)
    : m_database(std::move(database))
    , m_secrets(std::move(secrets))
    , m_clientFactory(std::move(clientFactory))
    , m_tokenChanged(std::move(tokenChanged))
{
}

QCoro::Task<PairOutcome> PairingService::pair(QString code, QString deviceName, QString host) const
{
    return pairWith(m_database, m_secrets, m_clientFactory, std::move(code), std::move(deviceName), std::move(host),
                    m_tokenChanged);
}

QCoro::Task<PairOutcome> PairingService::applyBundle(PairBundle bundle, std::optional<QString> controlUrl,
                                                     std::optional<QString> existingId, std::optional<QString> token) const
{
    return apply(m_database, m_secrets, std::move(bundle), std::move(controlUrl), std::move(existingId), std::move(token),
                 m_tokenChanged);
}

QCoro::Task<PairOutcome> PairingService::refreshKeys(Server server, ServerControlClient client) const
{
    return refresh(m_database, m_secrets, std::move(server), std::move(client));
}

QCoro::Task<> PairingService::forget(QString serverId) const
{
    return forgetServer(m_database, m_secrets, std::move(serverId), m_tokenChanged);
}

// Only marks the id in memory. Nothing in this class clears the mark by itself, so whoever sets it
// must also reset it when the rotation fails.
void PairingService::setRotating(const QString &serverId, bool rotating) const
{
    if (rotating)
        m_rotating.insert(serverId);
    else
        m_rotating.remove(serverId);
}

bool PairingService::isRotating(const QString &serverId) const
{
    return m_rotating.contains(serverId);
}

// Accepts an offered address only if it is https and has the host already known; the port and path
// may differ, so a move from port 8443 to 9443 passes. Anything else keeps the known address, and
// with no known host no offer is taken. This stops an answer from steering later requests to
// another machine.
QString PairingService::trustedControlUrl(const QString &offered, const QString &trusted)
{
    if (offered.isEmpty())
        return trusted;
    // Strict parsing rejects a malformed address instead of letting Qt repair it into something
    // that might pass the host comparison.
    const QUrl offer(offered, QUrl::StrictMode);
    const QUrl known(trusted, QUrl::StrictMode);
    if (offer.isValid() && offer.scheme() == QLatin1String("https") && !offer.host().isEmpty() && known.isValid()
        && !known.host().isEmpty() && comparableHost(offer.host()) == comparableHost(known.host()))
        return offered;
    return trusted;
}

} // namespace kv
