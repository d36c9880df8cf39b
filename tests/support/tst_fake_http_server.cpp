/*
 * Checks the fake HTTP server from the client side, together with the test CA, the fake clock and
 * the temporary folder. Most tests set up a route on a local server, send a request through
 * QNetworkAccessManager and compare both what the client received and what the server logged.
 * Client and server are used from the same test function, so waiting is done with calls that keep
 * events running. One test speaks over a plain socket to see the exact bytes.
 */
#include "fake_clock.h"
#include "fake_http_server.h"
#include "temp_dir.h"
#include "test_ca.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace kv::test;

namespace {

// What a client saw of one request. A status of 0 means that no HTTP response head arrived, as
// after a failed TLS handshake.
struct Fetch {
    QList<QByteArray> pieces;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
};

// Runs one request to its end, keeping every readyRead piece apart.
Fetch fetch(QNetworkAccessManager &nam, const QNetworkRequest &request, const QByteArray &verb = "GET",
            const QByteArray &body = {})
{
    Fetch out;
    QNetworkReply *reply = nam.sendCustomRequest(request, verb, body);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray piece = reply->readAll();
        out.pieces.append(piece);
        out.body += piece;
    });
    // Attaching the spy after sending loses nothing: the reply makes progress only once events
    // run, which first happens in wait().
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000))
        qWarning("request did not finish");
    // Takes bytes that no readyRead delivered. They count towards body but not pieces.
    out.body += reply->readAll();
    out.error = reply->error();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return out;
}

} // namespace

class TestFakeHttpServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void streamArrivesPieceByPiece()
    {
        FakeHttpServer server;
        QVERIFY(server.isListening());
        const QList<QByteArray> events{R"({"n":1})", R"({"n":2})", R"({"n":3})", "[DONE]"};
        FakeReply reply = FakeReply::stream();
        for (const QByteArray &e : events)
            reply.event(e).pause(60);
        server.on(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions")).reply(reply);

        QNetworkAccessManager nam;
        QNetworkRequest request(server.url(QStringLiteral("/v1/chat/completions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        const Fetch got = fetch(nam, request, "POST", R"({"stream":true})");

        QCOMPARE(got.error, QNetworkReply::NoError);
        QCOMPARE(got.status, 200);
        QList<QByteArray> expected;
        for (const QByteArray &e : events)
            expected.append("data: " + e + "\n\n");
        // Compares pieces rather than body, since events that arrive joined would give the same
        // body and hide the lost streaming. The first piece, for example, is data: {"n":1}
        // followed by two newlines.
        QCOMPARE(got.pieces, expected);
    }

    void requestLog()
    {
        FakeHttpServer server;
        // One wildcard rule answers both the GET and the POST under /api/, while /other matches no
        // rule and gets the 404 checked below.
        server.on(QStringLiteral("*"), QStringLiteral("/api/*")).reply(FakeReply::json(200, QByteArray("{}")));
        QNetworkAccessManager nam;
        QNetworkRequest get(server.url(QStringLiteral("/api/tags?q=a%20b&n=2")));
        get.setRawHeader("Authorization", "Bearer k1");
        QCOMPARE(fetch(nam, get).status, 200);
        QNetworkRequest post(server.url(QStringLiteral("/api/chat")));
        post.setRawHeader("Content-Type", "application/json");
        QCOMPARE(fetch(nam, post, "POST", R"({"model":"m","keep_alive":0})").status, 200);
        QCOMPARE(fetch(nam, QNetworkRequest(server.url(QStringLiteral("/other")))).status, 404);

        QVERIFY(server.waitForRequests(3));
        const QList<RecordedRequest> log = server.requests();
        QCOMPARE(log[0].method, QStringLiteral("GET"));
        QCOMPARE(log[0].path, QStringLiteral("/api/tags"));
        // The log keeps the query as sent, with %20 still in it; queryItem() decodes it to a
        // space.
        QCOMPARE(log[0].query, QStringLiteral("q=a%20b&n=2"));
        QCOMPARE(log[0].queryItem(QStringLiteral("q")), QStringLiteral("a b"));
        // Sent as Authorization and looked up in lower case, which pins down that header names are
        // matched without regard to case.
        QCOMPARE(log[0].header("authorization"), QByteArray("Bearer k1"));
        QCOMPARE(log[1].method, QStringLiteral("POST"));
        QCOMPARE(log[1].body, QByteArray(R"({"model":"m","keep_alive":0})"));
        QCOMPARE(log[1].json()["keep_alive"].get<int>(), 0);
        // Each log entry holds its own headers: the one set on the GET must not show up on the
        // POST.
        QVERIFY(!log[1].hasHeader("Authorization"));
        QCOMPARE(log[2].path, QStringLiteral("/other"));
        QCOMPARE(server.requests(QStringLiteral("POST"), QStringLiteral("/api/chat")).size(), 1);
    }

    void onceRepliesComeFirst()
    {
        FakeHttpServer server;
        // The one-time reply is added last yet must be served first: the first fetch gets 503, and
        // the second falls back to the standing 200 with body ok.
        server.on(QStringLiteral("GET"), QStringLiteral("/x"))
            .reply(FakeReply::bytes(200, "ok"))
            .replyOnce(FakeReply::error(503, QStringLiteral("restarting")));
        QNetworkAccessManager nam;
        const QNetworkRequest req(server.url(QStringLiteral("/x")));
        QCOMPARE(fetch(nam, req).status, 503);
        QCOMPARE(fetch(nam, req).body, QByteArray("ok"));
    }

    void httpsTrust_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("test CA trusted") << true;
        QTest::newRow("not trusted") << false;
    }

    void httpsTrust()
    {
        QFETCH(bool, trusted);
        // Passes on openssl's own message when the certificates could not be made.
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
        FakeHttpServer server(FakeHttpServer::Scheme::Https);
        server.on(QStringLiteral("GET"), QStringLiteral("/secure")).reply(FakeReply::bytes(200, "secret"));
        QNetworkAccessManager nam;
        QNetworkRequest request(server.url(QStringLiteral("/secure")));
        // Trust is given to this request only. The other row runs with the default configuration,
        // which does not know the test CA.
        if (trusted)
            request.setSslConfiguration(TestCa::instance().clientConfiguration());
        const Fetch got = fetch(nam, request);
        if (trusted) {
            QCOMPARE(got.error, QNetworkReply::NoError);
            QCOMPARE(got.body, QByteArray("secret"));
            QVERIFY(server.lastRequest().tls);
        } else {
            QCOMPARE(got.error, QNetworkReply::SslHandshakeFailedError);
            // The client gives up during the handshake, before it sends any HTTP, so the server
            // has nothing to log.
            QCOMPARE(server.requestCount(), 0);
        }
    }

    void heldReplyWaitsForRelease()
    {
        FakeHttpServer server;
        server.on(QStringLiteral("GET"), QStringLiteral("/slow"))
            .reply(FakeReply::bytes(200, "late").holdHead(QStringLiteral("go")));
        QNetworkAccessManager nam;
        QNetworkReply *reply = nam.get(QNetworkRequest(server.url(QStringLiteral("/slow"))));
        QVERIFY(server.waitForRequests(1));
        // Held: the server wrote nothing, so the reply cannot have finished.
        QTRY_COMPARE(server.heldCount(), 1);
        QVERIFY(!reply->isFinished());
        server.release(QStringLiteral("go"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The reply may already have finished when the spy is attached, and then no further signal
        // would come, so isFinished() is asked first.
        QVERIFY(reply->isFinished() || finished.wait(5000));
        QCOMPARE(reply->readAll(), QByteArray("late"));
        delete reply;
    }

    void clientAbortIsLogged()
    {
        FakeHttpServer server;
        // With no answer ever coming, the abort below is what ends the exchange, and the server
        // has to notice it.
        server.on(QStringLiteral("GET"), QStringLiteral("/never")).reply(FakeReply::never());
        QNetworkAccessManager nam;
        QNetworkReply *reply = nam.get(QNetworkRequest(server.url(QStringLiteral("/never"))));
        QVERIFY(server.waitForRequests(1));
        reply->abort();
        QVERIFY(server.waitForClientDisconnects(1));
        delete reply;
    }

    // The wire bytes of a stream cut after one chunk: no terminating chunk, then a close.
    void dropMidBodyOnTheWire()
    {
        FakeHttpServer server;
        server.on(QStringLiteral("GET"), QStringLiteral("/drop"))
            .reply(FakeReply::stream().event(QByteArray("1")).pause(20).raw("\xff\xfe").close());
        // A bare socket is used because QNetworkAccessManager removes the chunk framing that this
        // test is about.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray wire;
        // Reads on each poll until the server closes the connection; a server that kept it open
        // would fail here after five seconds.
        QVERIFY(QTest::qWaitFor([&] {
            wire += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 5000));
        wire += socket.readAll();
        QVERIFY(wire.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(wire.contains("Transfer-Encoding: chunked\r\n"));
        // The chunk size is 9 because data: 1 is seven bytes and the two newlines make nine. The
        // raw bytes follow the chunk's closing line break without a size of their own, and no
        // zero-size chunk comes after them.
        QVERIFY(wire.endsWith("\r\n\r\n9\r\ndata: 1\n\n\r\n\xff\xfe"));
    }

    void clockAndTempDir()
    {
        FakeClock clock;
        // Taken before the clock moves, to show that the function reads the clock at each call: 90
        // seconds later it gives start + 90000 milliseconds.
        const auto now = clock.asFunction();
        const qint64 start = clock.msecsSinceEpoch();
        clock.advance(std::chrono::seconds(90));
        QCOMPARE(now().toMSecsSinceEpoch(), start + 90000);

        TempDir dir;
        QVERIFY(dir.isValid());
        // The folder a does not exist yet, so this also covers the creation of parent folders.
        dir.write(QStringLiteral("a/b.txt"), "x");
        QCOMPARE(dir.read(QStringLiteral("a/b.txt")), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestFakeHttpServer)
#include "tst_fake_http_server.moc"
