/*
 * Provokes connection failures on the local machine and checks the kind, message, status and retry
 * flag of the resulting ConnectionException. A table row carries a function that builds its scene,
 * not a running server, so the model list and the chat stream each meet a fresh one. The later
 * tests pass error bodies, exceptions and network error codes straight to the conversion
 * functions, with no server involved. Trust in the test certificate authority is global to the
 * process: it is withdrawn before the first test, and a test that grants it has to withdraw it
 * again.
 */
#include "core/client/connection_errors.h"
#include "core/client/openai_client.h"
#include "closed_port.h"
#include "fake_model_server.h"
#include "hanging_listener.h"
#include "stream_collect.h"
#include "test_ca.h"
#include "wait_for.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;

// The macro specialises a Qt template, so it must stand outside any namespace and before the enum
// is used as a column type.
Q_DECLARE_METATYPE(kv::ConnectionErrorKind)

namespace {

// A server set up for one failure, and the client that meets it.
struct Scene {
    // A setup fills one of these three pointers and leaves the others null. The scene owns what it
    // points to, so it must outlive the requests made to its address.
    std::unique_ptr<FakeModelServer> server;
    std::unique_ptr<HangingListener> hanging;
    std::unique_ptr<ClosedPort> closed;
    // Kept apart from the server so that a setup can alter the address afterwards, as the row that
    // speaks https to a plain server does.
    QUrl base;
};
using Setup = std::function<Scene()>;

// The script runs before the scene is handed out, so the routes are in place when the first
// request arrives. The server lives on the heap and keeps its address when the scene is moved.
Scene persona(const std::function<void(FakeModelServer &)> &script,
              FakeHttpServer::Scheme scheme = FakeHttpServer::Scheme::Http)
{
    Scene scene;
    scene.server = std::make_unique<FakeModelServer>(FakeModelServer::Persona::openAi, scheme);
    script(*scene.server);
    scene.base = scene.server->baseUrl();
    return scene;
}

// Every request of the model list and of the chat gets this answer.
Setup answering(FakeReply reply, FakeHttpServer::Scheme scheme = FakeHttpServer::Scheme::Http)
{
    // Reply and scheme are captured by copy because the setup runs much later than this call, once
    // for each way of asking. The inner lambda may capture by reference, as it is used up before
    // persona returns.
    return [reply, scheme] {
        return persona([&](FakeModelServer &s) { s.http().on(QStringLiteral("*"), QStringLiteral("/v1/*")).reply(reply); },
                       scheme);
    };
}

// Ends at the opening bracket, where the detail of the particular failure follows; the rows add
// "*" so that this varying part is not compared.
const QString kDropped = QStringLiteral(
    "127.0.0.1 dropped the connection part-way through. The server is reachable, so its engine may have stopped on "
    "this request: look at the engine's logs in the Server panel. (");

} // namespace

class TestConnectionFailures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // QtTest runs this function before the other tests, and a failure here skips them. Trust
        // is withdrawn so that the certificate row meets an unknown issuer.
        QVERIFY(TestCa::instance().isValid());
        TestCa::untrustGlobally();
    }

    // Each failure, met by the model list and by the chat stream, gives the same error.
    void failures_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<ConnectionErrorKind>("kind");
        QTest::addColumn<QString>("message"); // a trailing "*" compares the start only
        QTest::addColumn<int>("status");      // -1 for none
        QTest::addColumn<bool>("retryable");

        QTest::newRow("401") << answering(FakeReply::error(401, QStringLiteral("bad key"))) << ConnectionErrorKind::unauthorized
                             << "The server rejected the API key (HTTP 401)." << 401 << false;
        // Shares the kind and wording of 401 with just the number changed; the HTML body is not
        // quoted in the message.
        QTest::newRow("403") << answering(FakeReply::bytes(403, "<html>no</html>")) << ConnectionErrorKind::unauthorized
                             << "The server rejected the API key (HTTP 403)." << 403 << false;
        // This row and the next have the same status and differ in the body: a missing model is
        // final, a restarting engine is worth another try.
        QTest::newRow("500 with message") << answering(FakeReply::error(500, QStringLiteral("model not found")))
                                          << ConnectionErrorKind::http << "HTTP 500 from 127.0.0.1: model not found" << 500
                                          << false;
        QTest::newRow("500 restarting") << answering(FakeReply::error(500, QStringLiteral("engine restarting")))
                                        << ConnectionErrorKind::http << "HTTP 500 from 127.0.0.1: engine restarting" << 500
                                        << true;
        // Retryable by its status, as there is no body to go by; the message then stops after the
        // host, without a colon.
        QTest::newRow("503 empty") << answering(FakeReply::bytes(503, "")) << ConnectionErrorKind::http
                                   << "HTTP 503 from 127.0.0.1" << 503 << true;
        // The scene keeps the port's helper object, so it lives until the requests are over.
        QTest::newRow("refused port") << Setup([] {
            Scene scene;
            scene.closed = std::make_unique<ClosedPort>();
            scene.base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(scene.closed->port()));
            return scene;
        }) << ConnectionErrorKind::unreachable
                                      << "Cannot reach 127.0.0.1. Check the URL and that Tailscale is connected. (Connection refused)"
                                      << -1 << false;
        QTest::newRow("dropped mid-body") << answering(FakeReply::stream().chunk("data: {\"choices\":[]}\n\n").pause(30).close())
                                          << ConnectionErrorKind::other << kDropped + QLatin1Char('*') << -1 << false;
        // The head promises 400 bytes and the body has 11, so the client is still waiting for the
        // rest when the connection is reset. What did arrive is complete JSON, yet it must not be
        // taken for a full answer.
        QTest::newRow("reset mid-body") << answering(FakeReply::bytes(200, "{\"data\":[]}").header("Content-Length", "400").abort())
                                        << ConnectionErrorKind::other << kDropped + QLatin1Char('*') << -1 << false;
        // Losing the connection before any answer is reported the same way as losing it half-way.
        QTest::newRow("closed before the head") << answering(FakeReply::hangUp())
                                                << ConnectionErrorKind::other << kDropped + QLatin1Char('*') << -1 << false;
        // Here the connection is made and the answer never comes; two rows on, the connection
        // itself does not complete. The kind is the same for both, and the message tells them
        // apart.
        QTest::newRow("silent server") << answering(FakeReply::never()) << ConnectionErrorKind::timeout
                                       << "Timed out waiting for 127.0.0.1. The server may be busy or asleep." << -1 << false;
        QTest::newRow("connect hangs") << Setup([] {
            Scene scene;
            scene.hanging = std::make_unique<HangingListener>();
            scene.base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(scene.hanging->port()));
            return scene;
        }) << ConnectionErrorKind::timeout << "Timed out connecting to 127.0.0.1. Is Tailscale connected?" << -1 << false;
        // The handshake fails before any request is sent, so the scripted reply is just a filler.
        QTest::newRow("untrusted certificate")
            << answering(FakeModelServer::stream({}), FakeHttpServer::Scheme::Https) << ConnectionErrorKind::tls
            << "TLS failure talking to 127.0.0.1. Check the certificate and that the URL uses the right scheme." << -1 << false;
        // The setup is called at once to get a running plain server, and then the scheme in its
        // address is changed. The client starts a TLS handshake that the server cannot answer in
        // kind, so the outcome is a TLS error and not the scripted status 400.
        QTest::newRow("https to a plain server") << Setup([] {
            Scene scene = answering(FakeReply::bytes(400, "plain"))();
            scene.base.setScheme(QStringLiteral("https"));
            return scene;
        }) << ConnectionErrorKind::tls
                                                 << "TLS failure talking to 127.0.0.1. Check the certificate and that the URL uses the right scheme."
                                                 << -1 << false;
    }

    void failures()
    {
        QFETCH(Setup, setup);
        QFETCH(ConnectionErrorKind, kind);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(bool, retryable);

        // A failed comparison returns from this lambda and not from the test, so the failure is
        // recorded and the loop below still goes on.
        const auto check = [&](const ConnectionException &e) {
            QCOMPARE(e.kind(), kind);
            // The star is a mark of the table and not part of the message; chopped(1) takes it off
            // before the start is compared.
            if (message.endsWith(QLatin1Char('*')))
                QVERIFY2(e.message().startsWith(message.chopped(1)), qPrintable(e.message()));
            else
                QCOMPARE(e.message(), message);
            QCOMPARE(e.statusCode().value_or(-1), status);
            QCOMPARE(e.isRetryable(), retryable);
        };

        // Each pass builds its own scene, so nothing left over from the first can colour the
        // second. The client is declared after the scene and is therefore destroyed before the
        // server.
        for (const bool viaStream : {false, true}) {
            Scene scene = setup();
            if (scene.server)
                scene.server->http().on(QStringLiteral("GET"), QStringLiteral("/release")); // keeps the log tidy
            // Short limits only where a timeout is the failure under test: a TLS handshake or a refusal
            // on a loaded machine must not be cut short into a timeout.
            const bool timing = kind == ConnectionErrorKind::timeout;
            const OpenAiClient client(QStringLiteral("k"), scene.base, ServerType::openAi, timing ? 600ms : 60000ms,
                                      timing ? 300ms : 60000ms);
            if (viaStream) {
                // The collector hands a connection error back as a value, while the model list
                // throws it; both end in the same check.
                const Collected got = kv::test::waitFor(collectStream(client, simpleRequest()));
                // An empty error would mean that the stream ended normally, so this has to be
                // ruled out before the value is read.
                QVERIFY2(got.error, "the stream must end with an error");
                check(*got.error);
            } else {
                try {
                    (void)kv::test::waitFor(client.listModels());
                    QFAIL("listModels must fail");
                } catch (const ConnectionException &e) {
                    check(e);
                }
            }
            // Requests the server still holds are let go before the scene, and the server with it,
            // is destroyed at the end of the pass.
            if (scene.server && scene.server->http().heldCount() > 0)
                scene.server->http().releaseAll();
        }
    }

    // A stream that was already delivering keeps what it delivered, then ends with the drop.
    void dropAfterSomeText()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // The pause sets the text apart from the close, so that the client is already delivering
        // when the connection drops.
        server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("Partial"))).pause(20).close());
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest()));
        QCOMPARE(got.content(), QStringLiteral("Partial"));
        QVERIFY(got.error);
        QCOMPARE(got.error->kind(), ConnectionErrorKind::other);
        QVERIFY(got.error->message().startsWith(kDropped));
    }

    void trustedHttpsWorks()
    {
        // Granted before the server and client are made, so it is in force for the handshake.
        TestCa::trustGlobally();
        FakeModelServer server(FakeModelServer::Persona::ostrel, FakeHttpServer::Scheme::Https);
        const QList<ModelInfo> models =
            kv::test::waitFor(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::ostrel).listModels());
        // Withdrawn before the comparisons, because a failed one leaves the test at once and would
        // carry the trust over to later tests.
        TestCa::untrustGlobally();
        QCOMPARE(models.size(), 1);
        // Shows that the request really came in over TLS, which a correct model list alone would
        // not prove.
        QVERIFY(server.http().lastRequest().tls);
    }

    // The body of an error answer: a "message" member wherever it stands, else the text cut to 200.
    void bodyMessages_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("nested message") << "{\"error\":{\"code\":1,\"message\":\"model not found\"}}" << "HTTP 500 from h: model not found";
        // The backslashes stay in the expected text: the message is taken as it stands in the
        // body, without decoding its escapes.
        QTest::newRow("escaped quote kept") << "{\"message\":\"say \\\"hi\\\"\"}" << "HTTP 500 from h: say \\\"hi\\\"";
        QTest::newRow("short text trimmed") << "  oops \n" << "HTTP 500 from h: oops";
        // 199 letters and a space make exactly 200 characters, so nothing is cut; trimming then
        // takes the space and no ellipsis is added.
        QTest::newRow("200 characters whole") << QString(199, QLatin1Char('a')) + QLatin1Char(' ')
                                              << "HTTP 500 from h: " + QString(199, QLatin1Char('a'));
        // One character over the limit: 200 are kept and an ellipsis (U+2026) marks the cut.
        QTest::newRow("201 characters cut") << QString(201, QLatin1Char('b'))
                                            << "HTTP 500 from h: " + QString(200, QLatin1Char('b')) + QChar(0x2026);
        QTest::newRow("empty") << "" << "HTTP 500 from h";
    }

    void bodyMessages()
    {
        QFETCH(QString, body);
        QFETCH(QString, message);
        // The expected messages name just the host "h", without the port or the path of this
        // address.
        const ConnectionException e = ConnectionException::fromStatus(500, body, QUrl(QStringLiteral("http://h:1/x")));
        QCOMPARE(e.message(), message);
        QCOMPARE(e.statusCode(), 500);
        // A 500 is final unless its body says otherwise, and none of these bodies does.
        QVERIFY(!e.isRetryable());
    }

    void fromPassesThroughAndMapsOthers()
    {
        const QUrl uri(QStringLiteral("http://gpu.lan:8080/v1/models"));
        // An error already converted must come back as it was: the message stays "x", with no
        // mention of the host in the address passed along.
        const ConnectionException original(ConnectionErrorKind::http, QStringLiteral("x"), 418);
        const ConnectionException same = ConnectionException::from(std::make_exception_ptr(original), uri);
        QCOMPARE(same.message(), QStringLiteral("x"));
        QCOMPARE(same.statusCode(), 418);

        // The conversion takes a std::exception_ptr, so each socket error is wrapped in an
        // exception first.
        const auto socket = [&](QAbstractSocket::SocketError error, const QString &text) {
            return ConnectionException::from(std::make_exception_ptr(SocketException(error, text)), uri);
        };
        // This case and the next share one socket error code; the text alone decides between a
        // dropped connection and a timeout.
        ConnectionException e = socket(QAbstractSocket::NetworkError, QStringLiteral("Connection reset by peer"));
        QCOMPARE(e.kind(), ConnectionErrorKind::other);
        QVERIFY(e.message().startsWith(QLatin1String("gpu.lan dropped the connection")));
        e = socket(QAbstractSocket::NetworkError, QStringLiteral("Operation timed out"));
        QCOMPARE(e.message(), QStringLiteral("Timed out connecting to gpu.lan. Is Tailscale connected?"));
        // The system's own wording is kept in brackets at the end, so the reason is not lost
        // behind the general advice.
        e = socket(QAbstractSocket::HostNotFoundError, QStringLiteral("Host not found"));
        QCOMPARE(e.kind(), ConnectionErrorKind::unreachable);
        QVERIFY(e.message().endsWith(QLatin1String("(Host not found)")));

        e = ConnectionException::from(std::make_exception_ptr(HttpClientException(QStringLiteral("Connection closed early"))), uri);
        QCOMPARE(e.kind(), ConnectionErrorKind::other);
        // Text that does not fit a known case is passed on after the host name.
        e = ConnectionException::from(std::make_exception_ptr(HttpClientException(QStringLiteral("Malformed response"))), uri);
        QCOMPARE(e.message(), QStringLiteral("Cannot reach gpu.lan: Malformed response"));
        // An exception of an unrelated type keeps its own text, and the host is not put in front.
        e = ConnectionException::from(std::make_exception_ptr(std::runtime_error("boom")), uri);
        QCOMPARE(e.kind(), ConnectionErrorKind::other);
        QCOMPARE(e.message(), QStringLiteral("boom"));

        // From here on the input is a network reply's error code, with no exception to unwrap. The
        // refused case must give the same sentence as the refused-port row in the table, with this
        // host's name in it.
        e = ConnectionException::fromNetworkError(QNetworkReply::SslHandshakeFailedError, QStringLiteral("x"), uri);
        QCOMPARE(e.kind(), ConnectionErrorKind::tls);
        e = ConnectionException::fromNetworkError(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"), uri);
        QCOMPARE(e.message(), QStringLiteral("Cannot reach gpu.lan. Check the URL and that Tailscale is connected. (Connection refused)"));
        // A remote close falls under the same kind as the dropped connections above.
        e = ConnectionException::fromNetworkError(QNetworkReply::RemoteHostClosedError, QStringLiteral("closed"), uri);
        QCOMPARE(e.kind(), ConnectionErrorKind::other);
    }
};

QTEST_GUILESS_MAIN(TestConnectionFailures)
#include "tst_connection_failures.moc"
