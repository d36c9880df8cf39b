/*
 * Turns stored server rows into control clients and a polled status per server. A server id leads
 * to its row and its token, both go through the client factory, and the poller asks the resulting
 * client for its status on a timer. When the reported key version is above the stored one, the
 * poller has the pairing service refresh the keys, then invalidates the connections of the
 * profiles named in the outcome. The poll interval is shared by the pollers of all servers.
 */
#include "companion/server_providers.h"

#include "core/client/wire_json.h"
#include "core/platform/secret_store.h"
#include "core/providers/await_provider.h"
#include "core/state/app_providers.h"
#include "core/state/live_stream.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"

#include <QPointer>
#include <QTimer>

namespace kv {

const StreamProvider<QList<Server>> serversProvider{
    [](StreamRef<QList<Server>> ref) {
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchServers());
    },
    QStringLiteral("serversProvider")};

ServerClientFactory ServerClientFactoryHolder::build(Ref)
{
    // Options are left at their defaults, so these clients get the 8 s connect and 20 s answer
    // limits and no cancellation token.
    return [](QUrl url, std::optional<QString> token) { return ServerControlClient(std::move(url), std::move(token)); };
}

const NotifierProvider<ServerClientFactoryHolder> serverClientFactoryProvider{QStringLiteral("serverClientFactoryProvider")};

const FutureProviderFamily<std::optional<QString>> serverTokenProvider{
    [](Ref ref, QString serverId) -> QCoro::Task<std::optional<QString>> {
        const auto secrets = ref.watch(secretStoreProvider);
        co_return co_await secrets->read(SecretStore::serverTokenName(serverId));
    },
    QStringLiteral("serverTokenProvider")};

const FutureProviderFamily<std::optional<ServerControlClient>> serverClientProvider{
    [](Ref ref, QString serverId) -> QCoro::Task<std::optional<ServerControlClient>> {
        const QList<Server> servers = co_await ref.future(serversProvider);
        const auto row = std::find_if(servers.begin(), servers.end(), [&serverId](const Server &s) { return s.id == serverId; });
        if (row == servers.end())
            co_return std::nullopt;
        const Server server = *row;
        const std::optional<QString> token = co_await ref.future(serverTokenProvider(serverId));
        const ServerClientFactory factory = ref.watch(serverClientFactoryProvider);
        // Strict parsing makes a malformed stored address fail here, where tolerant parsing would
        // quietly repair it into something the user never entered.
        const QUrl url(server.controlUrl, QUrl::StrictMode);
        if (!url.isValid())
            throw FormatError(url.errorString().toStdString());
        // A missing token is passed on as it is, so a server without one still gets a client.
        co_return factory(url, token);
    },
    QStringLiteral("serverClientProvider")};

const Provider<std::shared_ptr<PairingService>> pairingServiceProvider{
    [](Ref ref) {
        // Every cached copy of a server's token goes with a new pairing: the next request reads the new one.
        const auto tokenChanged = [](const QString &serverId) {
            serverTokenProvider(serverId).invalidate();
            // A client keeps the token it was built with, so dropping the token alone would leave
            // the old one in use.
            serverClientProvider(serverId).invalidate();
        };
        return std::make_shared<PairingService>(ref.watch(databaseProvider), ref.watch(secretStoreProvider),
                                                ref.watch(serverClientFactoryProvider), tokenChanged);
    },
    QStringLiteral("pairingServiceProvider")};

void invalidateProfileConnections(const QStringList &profileIds)
{
    for (const QString &id : profileIds) {
        apiKeyProvider(id).invalidate();
        clientProvider(id).invalidate();
        modelsProvider(id).invalidate();
    }
}

namespace {

std::chrono::milliseconds g_statusInterval{10000};

// One server's poll: lives with the provider's build, so invalidating the provider stops it.
class StatusPoller : public QObject {
public:
    // The build's context is the QObject parent and so owns the poller. The first tick is started
    // by hand because the timer first fires only after a full interval.
    StatusPoller(StreamRef<ServerStatus> ref, QString serverId)
        : QObject(ref.context())
        , m_ref(std::move(ref))
        , m_serverId(std::move(serverId))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { (void)tick(QPointer<StatusPoller>(this)); });
        m_timer.start(g_statusInterval);
        (void)tick(QPointer<StatusPoller>(this));
    }

private:
    StreamRef<ServerStatus> m_ref;
    QString m_serverId;
    QTimer m_timer;
    bool m_busy = false;
    bool m_refreshing = false;

    // Ticks never overlap: one that finds the last still running is skipped.
    static QCoro::Task<> tick(QPointer<StatusPoller> self)
    {
        // With the 10 s interval, a poll that takes 25 s makes the ticks at 10 s and 20 s return
        // here, and the next request goes out at 30 s.
        if (!self || self->m_busy)
            co_return;
        self->m_busy = true;
        // Copies live in the coroutine frame, because the poller can be destroyed during any
        // co_await below. For the same reason self is tested again before its members are touched.
        const StreamRef<ServerStatus> ref = self->m_ref;
        const QString serverId = self->m_serverId;
        std::exception_ptr failure;
        try {
            const std::optional<ServerControlClient> client = co_await awaitProvider(serverClientProvider(serverId));
            if (!self)
                co_return;
            if (!client)
                throw ServerControlException(ServerControlErrorKind::other, QStringLiteral("Server was removed"));
            const ServerStatus status = co_await client->status();
            if (!self)
                co_return;
            // The status is delivered before any key refresh, so a failing refresh adds an error
            // after it but does not hold it back.
            ref.add(status);
            const std::shared_ptr<AppDatabase> db = databaseProvider.read();
            const std::optional<Server> row = co_await db->getServer(serverId);
            const std::shared_ptr<PairingService> service = pairingServiceProvider.read();
            // Only a rise counts: stored 3 and reported 4 refreshes, while 4 and 4 or a lower
            // report does not. A rotation already running for this server also holds the refresh
            // back.
            if (self && row && status.keyVersion > row->keyVersion && !self->m_refreshing
                && service && !service->isRotating(serverId)) {
                self->m_refreshing = true;
                std::exception_ptr refreshFailure;
                try {
                    const PairOutcome outcome = co_await service->refreshKeys(*row, *client);
                    invalidateProfileConnections(outcome.profileIds);
                } catch (...) {
                    // Kept rather than thrown on, so that m_refreshing is cleared first; left set,
                    // it would block every later refresh by this poller.
                    refreshFailure = std::current_exception();
                }
                if (self)
                    self->m_refreshing = false;
                if (refreshFailure)
                    std::rethrow_exception(refreshFailure);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // Success and failure both pass here, since a busy flag left set would end polling for
        // good.
        self->m_busy = false;
        if (failure)
            ref.addError(failure);
    }
};

} // namespace

// The pointer is not kept because the poller's parent deletes it.
const StreamProviderFamily<ServerStatus> serverStatusProvider{
    [](StreamRef<ServerStatus> ref, QString serverId) { new StatusPoller(ref, serverId); },
    QStringLiteral("serverStatusProvider")};

std::chrono::milliseconds serverStatusInterval()
{
    return g_statusInterval;
}

// Affects pollers built afterwards; a running timer keeps the interval it was started with.
void setServerStatusInterval(std::chrono::milliseconds interval)
{
    g_statusInterval = interval;
}

} // namespace kv
