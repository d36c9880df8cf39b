#pragma once
#include "fake_reply.h"
#include "recorded_request.h"

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>
#include <list>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace kv::test {

class FakeHttpServer;

// One route: answers for a method and path (and optional predicate on the request).
// Queued one-time answers go first, in order; then the handler; then the standing answer.
class FakeRoute {
public:
    using Handler = std::function<FakeReply(const RecordedRequest &)>;

    FakeRoute &reply(FakeReply standing);
    FakeRoute &replyOnce(FakeReply once);
    FakeRoute &handle(Handler handler);
    [[nodiscard]] int hits() const { return m_hits; }

private:
    friend class FakeHttpServer;
    QString m_method;   // "*" for any
    QString m_path;     // exact, or a prefix when it ends with "*"
    std::function<bool(const RecordedRequest &)> m_when;
    QList<FakeReply> m_once;
    Handler m_handler;
    FakeReply m_standing;
    int m_hits = 0;

    [[nodiscard]] bool matches(const RecordedRequest &request) const;
    [[nodiscard]] FakeReply take(const RecordedRequest &request);
};

// An in-process HTTP/1.1 server on 127.0.0.1 (random port), plain or TLS with the test CA.
// Every request is logged; unmatched requests get 404 {"error":{"message":"no route"}}.
// Newer routes win over older ones, so a test can override a persona's defaults.
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    enum class Scheme { Http, Https };

    explicit FakeHttpServer(Scheme scheme = Scheme::Http, QObject *parent = nullptr);
    ~FakeHttpServer() override;

    [[nodiscard]] bool isListening() const;
    [[nodiscard]] quint16 port() const;
    [[nodiscard]] QUrl baseUrl() const;                         // scheme://127.0.0.1:port
    [[nodiscard]] QUrl url(const QString &pathAndQuery) const;  // baseUrl + "/v1/models?x=1"

    // The certificate a TLS server presents (the test CA's localhost one by default).
    void setCertificate(const QSslCertificate &certificate, const QSslKey &key);

    FakeRoute &on(const QString &method, const QString &path,
                  std::function<bool(const RecordedRequest &)> when = {});
    void setFallback(FakeReply reply);

    [[nodiscard]] QList<RecordedRequest> requests() const { return m_log; }
    [[nodiscard]] QList<RecordedRequest> requests(const QString &method, const QString &path) const;
    [[nodiscard]] int requestCount() const { return static_cast<int>(m_log.size()); }
    [[nodiscard]] RecordedRequest lastRequest() const { return m_log.isEmpty() ? RecordedRequest{} : m_log.last(); }
    // Runs the event loop until n requests in total were received.
    [[nodiscard]] bool waitForRequests(int n, int timeoutMs = 5000);
    void clearLog();
    // Sends a marker request of its own over a new connection (plain HTTP only) and waits until
    // it arrives; it is never logged. A request the code under test sent before the call arrives
    // first on loopback, so counts read afterwards include it: the way to show that something
    // was NOT sent. The marker's connection stays open until the server goes (it is not counted
    // as a client disconnect) and adds one to connectionCount().
    [[nodiscard]] bool settle(int timeoutMs = 5000);

    // Held replies (hold/holdHead/never) with this key go on.
    void release(const QString &key = {});
    void releaseAll();
    [[nodiscard]] int heldCount() const;

    // Connections the client closed while a request of theirs was unanswered or being answered.
    [[nodiscard]] int clientDisconnects() const { return m_clientDisconnects; }
    [[nodiscard]] bool waitForClientDisconnects(int n, int timeoutMs = 5000);
    [[nodiscard]] int connectionCount() const { return m_connectionCount; }
    void closeAllConnections();

Q_SIGNALS:
    void requestReceived(const kv::test::RecordedRequest &request);
    void clientDisconnected();

private:
    friend class FakeConnection;
    class Listener;

    Scheme m_scheme;
    QSslCertificate m_certificate;
    QSslKey m_key;
    Listener *m_listener = nullptr;
    std::list<std::unique_ptr<FakeRoute>> m_routes;
    FakeReply m_fallback;
    QList<RecordedRequest> m_log;
    QList<QPointer<QObject>> m_connections;
    int m_clientDisconnects = 0;
    int m_connectionCount = 0;
    int m_markersSeen = 0;
    std::list<std::unique_ptr<QTcpSocket>> m_markerSockets;

    void accept(qintptr descriptor);
    FakeReply answer(const RecordedRequest &request);
    void record(const RecordedRequest &request);
    void noteClientDisconnect();
};

} // namespace kv::test
