#pragma once
#include "companion/server_control_client.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

class AppDatabase;
class SecretStore;

// Makes the control client for a base URL and a token; tests put in one that reaches their fake.
using ServerClientFactory = std::function<ServerControlClient(QUrl, std::optional<QString>)>;

struct KV_APP_EXPORT PairOutcome {
    Server server;
    QStringList profileIds; // "ostrel" first, then "router"
};

// Pairs this computer with a companion server and stores what it hands over: the server's row,
// the device token, one profile per model engine with its key, and the SearXNG address.
class KV_APP_EXPORT PairingService {
public:
    // Told the id of a server whose stored token was written or removed, so whatever holds the old
    // one can drop it.
    using TokenChanged = std::function<void(const QString &serverId)>;

    PairingService(std::shared_ptr<AppDatabase> database, std::shared_ptr<SecretStore> secrets, ServerClientFactory clientFactory,
                   TokenChanged tokenChanged = {});

    [[nodiscard]] QCoro::Task<PairOutcome> pair(QString code, QString deviceName, QString host) const;
    [[nodiscard]] QCoro::Task<PairOutcome> applyBundle(PairBundle bundle, std::optional<QString> controlUrl = std::nullopt,
                                                       std::optional<QString> existingId = std::nullopt,
                                                       std::optional<QString> token = std::nullopt) const;
    [[nodiscard]] QCoro::Task<PairOutcome> refreshKeys(Server server, ServerControlClient client) const;
    [[nodiscard]] QCoro::Task<> forget(QString serverId) const;

    // While this device rotates a server's keys it stores the new ones itself: a status poll that
    // meets the new key version meanwhile leaves them alone instead of fetching them a second time.
    void setRotating(const QString &serverId, bool rotating) const;
    [[nodiscard]] bool isRotating(const QString &serverId) const;

    // The control URL to keep: the one a bundle names only when it is https on the host already
    // trusted (letter case and one trailing dot aside), since the token goes wherever it points.
    [[nodiscard]] static QString trustedControlUrl(const QString &offered, const QString &trusted);

private:
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<SecretStore> m_secrets;
    ServerClientFactory m_clientFactory;
    TokenChanged m_tokenChanged;
    mutable QSet<QString> m_rotating;
};

} // namespace kv
