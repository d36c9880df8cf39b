#pragma once
#include "fake_http_server.h"

#include <QStringList>
#include <nlohmann/json.hpp>

namespace kv::test {

// A companion server's control API on the fake HTTP server (TLS with the test CA by default).
// It keeps a little state: the key version and keys, the paired devices, the one-time code and
// whether each engine runs. Every route but POST /pair wants the bearer token it handed out.
// Tests override a route with http().on(...) (newer routes win), e.g. to script a stream fault.
// Control clients made from here on reach a fake on port: the control port 8446 becomes it, the
// test CA is trusted and the time limits are short.
void reachFakeCompanion(quint16 port);

class FakeCompanionServer {
public:
    using Json = nlohmann::ordered_json;

    explicit FakeCompanionServer(FakeHttpServer::Scheme scheme = FakeHttpServer::Scheme::Https);

    [[nodiscard]] FakeHttpServer &http() { return m_http; }
    [[nodiscard]] quint16 port() const { return m_http.port(); }
    // scheme://localhost:port, the address the bundles name as controlUrl.
    [[nodiscard]] QString controlUrl() const;

    // The token /pair hands out; requests with it pass the bearer check.
    [[nodiscard]] QString token() const { return m_token; }
    void setToken(const QString &token) { m_token = token; }
    [[nodiscard]] QString code() const { return m_code; }
    void setCode(const QString &code);

    // What the bundles say about the server.
    void setName(const QString &name) { m_name = name; }
    void setHost(const QString &host) { m_host = host; }
    void setUser(const QString &user) { m_user = user; }
    void setVersion(const QString &version) { m_version = version; }
    // Overrides the bundle's controlUrl (empty: controlUrl()).
    void setBundleControlUrl(const QString &url) { m_bundleControlUrl = url; }
    [[nodiscard]] int keyVersion() const { return m_keyVersion; }
    // Raises the key version and makes new keys, as a rotation on the server does.
    void rotateKeys();
    // Replaces members of the bundle's "engines" (a null member removes that engine).
    void patchBundleEngines(const Json &patch);
    [[nodiscard]] Json bundle(bool withToken) const;
    [[nodiscard]] Json status() const;
    // Top-level members merged into the status answer.
    void patchStatus(const Json &patch) { m_statusPatch.update(patch); }
    [[nodiscard]] QStringList paired() const { return m_paired; }
    [[nodiscard]] bool running(const QString &engine) const { return m_running.value(engine); }

    // The request's path split into percent-decoded segments ("/paired/a%2Fb" → paired, a/b).
    [[nodiscard]] static QStringList segments(const RecordedRequest &request);
    // A chunked event stream of these events, pauseMs apart.
    [[nodiscard]] static FakeReply events(const QList<Json> &events, int pauseMs = 10);

private:
    FakeHttpServer m_http;
    QString m_token = QStringLiteral("device-token-1");
    QString m_code = QStringLiteral("amber-bison-cedar-delta-ember-fjord");
    bool m_codeUsed = false;
    int m_wrongCodes = 0;
    QString m_name = QStringLiteral("Studio");
    QString m_host = QStringLiteral("localhost");
    QString m_user = QStringLiteral("ann");
    QString m_version = QStringLiteral("0.9.9");
    QString m_bundleControlUrl;
    int m_keyVersion = 1;
    Json m_engines;
    Json m_statusPatch = Json::object();
    QStringList m_paired;
    QHash<QString, bool> m_running;

    FakeReply answer(const RecordedRequest &request);
    FakeReply engineStream(const QString &engine, const QString &action, const Json &body);
    [[nodiscard]] Json engineKeys() const;
};

} // namespace kv::test
