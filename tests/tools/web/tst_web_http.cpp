#include "core/client/connection_errors.h"
#include "fake_http_server.h"
#include "hanging_listener.h"
#include "test_ca.h"
#include "tools/web/web_http.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QTcpServer>
#include <QTimer>
#include <QTest>

using namespace kv;
using namespace std::chrono_literals;
using kv::test::FakeHttpServer;
using kv::test::FakeReply;
using kv::test::waitTask;

namespace {

// Runs a request to its end and hands back its failure instead of throwing.
struct Outcome {
    std::optional<WebResponse> response;
    std::optional<ConnectionException> connection;
    bool cancelled = false;
};

Outcome run(const WebHttpClient &client, WebRequest request, CancellationTokenPtr token = {})
{
    Outcome out;
    try {
        out.response = waitTask(client.send(std::move(request), std::move(token)));
    } catch (const ConnectionException &e) {
        out.connection = e;
    } catch (const WebRequestCancelled &) {
        out.cancelled = true;
    }
    return out;
}

WebRequest get(const QUrl &url)
{
    WebRequest r;
    r.url = url;
    return r;
}

} // namespace

class TestWebHttp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::TestCa::trustGlobally(); }

    // Every received status is an answer, not a network error; redirects are not followed.
    void statusesAreAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("extraHeader");
        QTest::newRow("503") << 503 << QByteArray();
        QTest::newRow("404") << 404 << QByteArray();
        QTest::newRow("401") << 401 << QByteArray();
        QTest::newRow("302 with a location") << 302 << QByteArray("Location");
        QTest::newRow("200") << 200 << QByteArray();
    }
    void statusesAreAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, extraHeader);
        FakeHttpServer server;
        FakeReply reply = FakeReply::bytes(status, "body of " + QByteArray::number(status));
        if (!extraHeader.isEmpty())
            reply.header(extraHeader, server.url("/elsewhere").toEncoded());
        server.on("GET", "/x").reply(reply);
        server.on("GET", "/elsewhere").reply(FakeReply::bytes(200, "moved"));

        const Outcome out = run(WebHttpClient(), get(server.url("/x")));
        QVERIFY(out.response);
        QCOMPARE(out.response->status, status);
        QCOMPARE(out.response->body, "body of " + QByteArray::number(status));
        QVERIFY(!out.response->truncated);
        QCOMPARE(server.requestCount(), 1);
        if (!extraHeader.isEmpty())
            QCOMPARE(out.response->header("location"), server.url("/elsewhere").toEncoded());
    }

    // Method, raw query, headers and body reach the server as given; a Host header of our own is sent
    // as is while the connection goes to the address in the URL.
    void requestOnTheWire()
    {
        FakeHttpServer server;
        server.on("POST", "/search").reply(FakeReply::json(200, QByteArray(R"({"ok":true})")));
        WebRequest r;
        r.method = "POST";
        r.url = server.url("/search?q=c%2B%2B&n=1");
        r.headers = {{"Content-Type", "application/json"}, {"Host", "site.test:" + QByteArray::number(server.port())}};
        r.body = R"({"query":"c++"})";
        const Outcome out = run(WebHttpClient(), r);
        QVERIFY(out.response);
        QCOMPARE(out.response->status, 200);
        const auto seen = server.lastRequest();
        QCOMPARE(seen.method, QStringLiteral("POST"));
        QCOMPARE(seen.path, QStringLiteral("/search"));
        QCOMPARE(seen.query, QStringLiteral("q=c%2B%2B&n=1"));
        QCOMPARE(seen.header("Host"), "site.test:" + QByteArray::number(server.port()));
        QCOMPARE(seen.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(seen.body, QByteArray(R"({"query":"c++"})"));
    }

    // Connecting, the head and the whole answer each have a limit; the failure names the reported URL.
    void limits()
    {
        // A connect that neither succeeds nor fails.
        kv::test::HangingListener hanging;
        QVERIFY(hanging.isValid());
        WebRequest r = get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(hanging.port())));
        r.reportUrl = QUrl(QStringLiteral("http://search.test/"));
        Outcome out = run(WebHttpClient(300ms), r);
        QVERIFY(out.connection);
        QCOMPARE(out.connection->kind(), ConnectionErrorKind::timeout);
        QVERIFY2(out.connection->message().contains("search.test"), qPrintable(out.connection->message()));

        // A TLS listener that accepts and never answers the handshake.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        out = run(WebHttpClient(300ms), get(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()))));
        QVERIFY(out.connection);
        QCOMPARE(out.connection->kind(), ConnectionErrorKind::timeout);

        // Connected, but no head.
        FakeHttpServer server;
        server.on("GET", "/late").reply(FakeReply::never("late"));
        r = get(server.url("/late"));
        r.headLimit = 300ms;
        out = run(WebHttpClient(), r);
        QVERIFY(out.connection);
        QCOMPARE(out.connection->kind(), ConnectionErrorKind::timeout);
        server.releaseAll();

        // A success whose body does not end in time fails; a refusal that is slow keeps its status.
        server.on("GET", "/slow").reply(FakeReply::stream(200, "text/plain").chunk("a").hold("slow"));
        r = get(server.url("/slow"));
        r.totalLimit = 300ms;
        out = run(WebHttpClient(), r);
        QVERIFY(out.connection);
        QCOMPARE(out.connection->kind(), ConnectionErrorKind::timeout);
        server.on("GET", "/slow503").reply(FakeReply::stream(503, "text/plain").chunk("busy").hold("slow503"));
        r = get(server.url("/slow503"));
        r.totalLimit = 300ms;
        out = run(WebHttpClient(), r);
        QVERIFY(out.response);
        QCOMPARE(out.response->status, 503);
        server.releaseAll();
    }

    // The body stops by abort past its cap; readBody=false stops at the head.
    void bodyStops()
    {
        FakeHttpServer server;
        FakeReply big = FakeReply::stream(200, "text/html");
        for (int i = 0; i < 80; ++i)
            big.chunk(QByteArray(64 * 1024, 'x'));
        big.hold("big"); // still answering when the client stops
        server.on("GET", "/big").reply(big);
        WebRequest r = get(server.url("/big"));
        r.maxBodyBytes = 1024 * 1024;
        Outcome out = run(WebHttpClient(), r);
        QVERIFY(out.response);
        QVERIFY(out.response->truncated);
        QVERIFY(out.response->body.size() > 1024 * 1024);
        QVERIFY(out.response->body.size() < 1024 * 1024 + 256 * 1024);
        QVERIFY(server.waitForClientDisconnects(1));

        server.on("GET", "/busy").reply(
            FakeReply::stream(429, "text/plain").header("Retry-After", "3").chunk("wait").hold("busy"));
        r = get(server.url("/busy"));
        r.readBody = [](int status, const WebHeaders &) { return status != 429; };
        out = run(WebHttpClient(), r);
        QVERIFY(out.response);
        QCOMPARE(out.response->status, 429);
        QCOMPARE(out.response->header("retry-after"), QByteArray("3"));
        QVERIFY(out.response->body.isEmpty());
        QVERIFY(server.waitForClientDisconnects(2));
        server.releaseAll();
    }

    // The token aborts the request; a caller that stopped waiting leaves nothing behind that breaks.
    void cancelAndAbandon()
    {
        FakeHttpServer server;
        server.on("GET", "/never").reply(FakeReply::never("n"));
        auto token = CancellationToken::create();
        QTimer::singleShot(100, [token] { token->cancel(); });
        const Outcome out = run(WebHttpClient(), get(server.url("/never")), token);
        QVERIFY(out.cancelled);
        QVERIFY(server.waitForClientDisconnects(1));

        auto abandonedToken = CancellationToken::create();
        {
            auto client = WebHttpClient::create();
            auto task = client->send(get(server.url("/never")), abandonedToken);
            Q_UNUSED(task);
        }
        QVERIFY(server.waitForRequests(2));
        abandonedToken->cancel();
        QVERIFY(server.waitForClientDisconnects(2));
        test::drainEvents(); // the abandoned request's last events run here and must touch nothing freed
    }

    // The certificate is checked against the name we give, not the address we connect to.
    void peerVerifyName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("name on the certificate") << "localhost" << true;
        QTest::newRow("another name") << "other.test" << false;
    }
    void peerVerifyName()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        FakeHttpServer server(FakeHttpServer::Scheme::Https);
        server.on("GET", "/page").reply(FakeReply::bytes(200, "hello"));
        WebRequest r = get(server.url("/page"));
        r.headers = {{"Host", name.toLatin1() + ':' + QByteArray::number(server.port())}};
        r.peerVerifyName = name;
        r.noProxy = true;
        r.http2 = false;
        const Outcome out = run(WebHttpClient(), r);
        if (accepted) {
            QVERIFY(out.response);
            QCOMPARE(out.response->body, QByteArray("hello"));
            QCOMPARE(server.lastRequest().header("Host"), name.toLatin1() + ':' + QByteArray::number(server.port()));
        } else {
            QVERIFY(out.connection);
            QCOMPARE(out.connection->kind(), ConnectionErrorKind::tls);
            QCOMPARE(server.requestCount(), 0);
        }
    }
};

QTEST_MAIN(TestWebHttp)
#include "tst_web_http.moc"
