/*
 * Runs the control client against fake servers in this process, and against sockets that refuse,
 * hang or stay silent, then checks the requests sent, the answers read and the failures raised.
 * Tests make a client from a fake's URL and drive the returned task to its end with waitTask;
 * failureOf and collect turn a failure or a whole event stream into text that can be compared. A
 * route must be set before the call that hits it, and lastRequest describes the latest call, so it
 * is read or copied before the next one. Beyond their own fakes, tests share the test CA and the
 * pooled connections that outlive a single client.
 */
#include "companion/server_control_client.h"
#include "closed_port.h"
#include "core/client/wire_json.h"
#include "fake_companion_server.h"
#include "hanging_listener.h"
#include "test_ca.h"
#include "wait_task.h"

#include <QTcpServer>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = ControlJson;
using namespace std::chrono_literals;

namespace {

// One limit serves both timeouts unless connectLimit is above zero. So trusting(400ms) gives 400
// ms to connectTimeout and timeout alike, while trusting(400ms, 10000ms) gives ten seconds to
// connectTimeout and keeps timeout at 400 ms. Zero here means "same as limit", not "no waiting".
ServerControlOptions trusting(std::chrono::milliseconds limit = 5000ms, std::chrono::milliseconds connectLimit = 0ms)
{
    ServerControlOptions o;
    o.connectTimeout = connectLimit.count() > 0 ? connectLimit : limit;
    o.timeout = limit;
    // Without this configuration the handshake with a fake fails, which the "unknown CA" case
    // below relies on.
    o.ssl = TestCa::instance().clientConfiguration();
    return o;
}

// The token is passed on exactly as given, so a caller can tell an absent token from an empty one.
// The client gets the fake's URL and no reference to the fake, which therefore has to outlive
// every request made through it.
ServerControlClient clientOf(FakeCompanionServer &fake, std::optional<QString> token, ServerControlOptions options = trusting())
{
    return ServerControlClient(QUrl(fake.controlUrl()), std::move(token), std::move(options));
}

// The failure of a task, as "kind|message".
template <class T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        (void)waitTask(std::move(task));
    } catch (const ServerControlException &e) {
        // The kind goes in as its number, so an expected value has to come from kindText, which
        // builds the same layout.
        return QString::number(int(e.kind())) + QLatin1Char('|') + e.message();
    } catch (const std::exception &e) {
        // Other exceptions, such as an answer with a field of the wrong type, are marked "plain"
        // instead of a number. A test can thus tell them from the client's own failures by the
        // prefix.
        return QStringLiteral("plain|") + QString::fromUtf8(e.what());
    }
    // A task that succeeds yields a text no kindText can equal, so a failure that did not happen
    // breaks the comparison and shows up readably in the test output.
    return QStringLiteral("no failure");
}

// Keep this in step with failureOf: the two texts are compared whole, separator included.
QString kindText(ServerControlErrorKind kind, const QString &message)
{
    return QString::number(int(kind)) + QLatin1Char('|') + message;
}

// Every item of a stream: "line:…", "result:<json>", "error:…", then "throw:…" if it failed.
QCoro::Task<QStringList> collect(QCoro::AsyncGenerator<ServerEvent> stream)
{
    QStringList out;
    try {
        // Both begin() and ++it are awaited, since either may have to wait for the next event and
        // either may throw. Items gathered before a failure stay in the list, which is how tests
        // see what arrived ahead of it.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            const ServerEvent &e = *it;
            // The order of these checks decides the prefix: an event holding a line is listed as a
            // line whatever else it holds. An event with none of the three comes out as "error:"
            // with no text.
            if (e.line)
                out << QStringLiteral("line:") + *e.line;
            else if (e.result)
                out << QStringLiteral("result:") + QString::fromStdString(e.result->dump());
            else
                out << QStringLiteral("error:") + e.error.value_or(QString());
        }
    } catch (const ServerControlException &e) {
        out << QStringLiteral("throw:") + e.message();
    } catch (const std::exception &) {
        // The text of a foreign exception is left out, so tests can expect the bare "throw".
        out << QStringLiteral("throw");
    }
    co_return out;
}

// Takes the first event and drops the stream.
QCoro::Task<QString> firstThenDrop(QCoro::AsyncGenerator<ServerEvent> stream)
{
    // The coroutine owns the stream through its parameter, so the stream goes away with the
    // coroutine's frame, and with it the request. The text is copied into the result before that.
    // An empty stream, or a first event without a line, gives an empty string.
    auto it = co_await stream.begin();
    co_return it != stream.end() && (*it).line ? *(*it).line : QString();
}

} // namespace

// The control client against the fake companion server over TLS with the test CA, and against
// real transport failures.
class TestControlClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this first and skips the test functions if it fails, so a broken CA is reported
    // once with its own error instead of as a TLS failure in every test.
    void initTestCase() { QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error())); }

    void headersFollowTheTokenAndTheBody()
    {
        FakeCompanionServer fake;
        const auto client = clientOf(fake, fake.token());
        const ServerStatus status = waitTask(client.status());
        QCOMPARE(status.version, QStringLiteral("0.9.9"));
        // Taken by value, so the POST below does not replace what is checked here.
        RecordedRequest get = fake.http().lastRequest();
        QCOMPARE(get.header("Authorization"), "Bearer " + fake.token().toUtf8());
        QCOMPARE(get.header("Accept"), QByteArray("application/json, text/event-stream"));
        // A GET carries no body, hence no type for one.
        QVERIFY(!get.hasHeader("Content-Type"));

        const PairingCode code = waitTask(client.newPairingCode());
        QCOMPARE(code.code, QStringLiteral("gamma-hazel-iris-jade-koala-lemon"));
        const RecordedRequest post = fake.http().lastRequest();
        QCOMPARE(post.header("Content-Type"), QByteArray("application/json"));
        // A POST without parameters still sends an empty JSON object, not an empty body.
        QCOMPARE(post.body, QByteArray("{}"));

        // Pairing goes without a token; an empty one is no token either.
        fake.setCode(QStringLiteral("a-b-c-d-e-f"));
        // Both arguments come with blanks around them, and the body checked below holds them
        // trimmed: "  Ann's laptop " travels as "Ann's laptop". The blank and the apostrophe
        // inside the name stay.
        const PairBundle bundle = waitTask(clientOf(fake, QString()).pair(QStringLiteral("  Ann's laptop "), QStringLiteral(" a-b-c-d-e-f ")));
        QCOMPARE(bundle.token, std::optional<QString>(fake.token()));
        const RecordedRequest pair = fake.http().lastRequest();
        QVERIFY(!pair.hasHeader("Authorization"));
        QCOMPARE(pair.body, QByteArray("{\"code\":\"a-b-c-d-e-f\",\"client\":\"Ann's laptop\"}"));
        QCOMPARE(pair.header("Content-Type"), QByteArray("application/json"));
    }

    void tokenNeverTravelsInClearText()
    {
        // Over plain HTTP the call still goes out, but without its Authorization header. The
        // caller then sees the failure that a 401 gives, even though it did supply a token.
        FakeCompanionServer plain(FakeHttpServer::Scheme::Http);
        const QString failure = failureOf(clientOf(plain, plain.token()).status());
        QVERIFY(!plain.http().lastRequest().hasHeader("Authorization"));
        QCOMPARE(failure, kindText(ServerControlErrorKind::notPaired,
                                   QStringLiteral("This device is not paired with localhost any more. Pair again with a new code.")));
    }

    void redirectFailsAndItsTargetSeesNoToken()
    {
        FakeCompanionServer fake;
        // A second server with its own request count, so a followed redirect would be noticed
        // there.
        FakeCompanionServer elsewhere;
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/status"))
            .reply(FakeReply::json(302, Json::object()).header("Location", elsewhere.controlUrl().toUtf8() + "/status"));
        const QString failure = failureOf(clientOf(fake, fake.token()).status());
        // The 302 body is an empty object without an error text, so the message falls back to the
        // status and the host.
        QCOMPARE(failure, kindText(ServerControlErrorKind::http, QStringLiteral("HTTP 302 from localhost")));
        // The failure is the 302 reply itself: had the client followed it, the status call would
        // have ended with the target's answer instead. So nothing went, or will go, there.
        QCOMPARE(elsewhere.http().requestCount(), 0);
    }

    // The name holds an apostrophe, a blank and a slash. If the slash went out unescaped, "Ann's
    // Mac/2" would reach the server as two segments after "paired" and name another resource.
    void revokeSendsTheNameAsOneSegment()
    {
        FakeCompanionServer fake;
        fake.setCode(QStringLiteral("a-b-c-d-e-f"));
        (void)waitTask(clientOf(fake, QString()).pair(QStringLiteral("Ann's Mac/2"), fake.code()));
        QCOMPARE(fake.paired(), QStringList{QStringLiteral("Ann's Mac/2")});
        (void)waitTask(clientOf(fake, fake.token()).revoke(QStringLiteral("Ann's Mac/2")));
        const RecordedRequest r = fake.http().lastRequest();
        QCOMPARE(r.method, QStringLiteral("DELETE"));
        QCOMPARE(FakeCompanionServer::segments(r), (QStringList{QStringLiteral("paired"), QStringLiteral("Ann's Mac/2")}));
        // Proves that the fake decoded the segment to the very name it had stored when pairing.
        QVERIFY(fake.paired().isEmpty());
    }

    void answersThatAreNotObjects()
    {
        FakeCompanionServer fake;
        const auto client = clientOf(fake, fake.token());
        fake.http().on(QStringLiteral("DELETE"), QStringLiteral("/paired/a")).reply(FakeReply::json(200, QByteArray("[1,2]")));
        // JSON that is not an object is wrapped under "value", so callers of revoke receive an
        // object either way.
        QVERIFY(waitTask(client.revoke(QStringLiteral("a"))) == Json::parse(R"({"value":[1,2]})"));
        fake.http().on(QStringLiteral("DELETE"), QStringLiteral("/paired/b")).reply(FakeReply::bytes(200, "<html>", "text/html"));
        // A 200 whose body is no JSON is a failure of kind other. Just the kind is compared, since
        // the message is not part of what this test fixes.
        QVERIFY(failureOf(client.revoke(QStringLiteral("b"))).startsWith(QString::number(int(ServerControlErrorKind::other)) + "|"));
        // An error body in another charset arrives intact.
        fake.http().on(QStringLiteral("DELETE"), QStringLiteral("/paired/c"))
            .reply(FakeReply::bytes(500, "Caf\xe9 ferm\xe9", "text/plain; charset=ISO-8859-1"));
        // The charset of the reply has to be honoured: the byte 0xE9 is é in ISO-8859-1, but where
        // it stands here it is invalid UTF-8, so decoding the body as UTF-8 would lose both
        // letters.
        QCOMPARE(failureOf(client.revoke(QStringLiteral("c"))), kindText(ServerControlErrorKind::http, QStringLiteral("Café fermé")));
    }

    void logsAndMemoryLimitReadTheirAnswers()
    {
        FakeCompanionServer fake;
        const auto client = clientOf(fake, fake.token());
        QCOMPARE(waitTask(client.logs(ServerEngine::Ostrel)), (QStringList{"started ostrel", "listening"}));
        // The call names no count, so this is the default the client asks for.
        QCOMPARE(fake.http().lastRequest().query, QStringLiteral("tail=200"));
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/engines/router/logs")).replyOnce(FakeReply::json(200, Json::object()));
        // An answer without "lines" reads as an empty log, not as a failure.
        QVERIFY(waitTask(client.logs(ServerEngine::Router)).isEmpty());
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/engines/router/logs")).replyOnce(FakeReply::json(200, Json{{"lines", "x"}}));
        // Lines of the wrong type do fail, and the error comes through as a reading error rather
        // than as a ServerControlException, hence the "plain" prefix.
        QVERIFY(failureOf(client.logs(ServerEngine::Router)).startsWith(QStringLiteral("plain|")));

        const companion::ServerMemory memory = waitTask(client.setMemoryLimit(true, 0));
        // With automatic on, the number passed is not sent at all; with it off, further down, "mb"
        // is sent and "automatic" is left out.
        QCOMPARE(fake.http().lastRequest().body, QByteArray(R"({"automatic":true})"));
        // Checks that a limit is there before the next line dereferences it.
        QVERIFY(memory.limit && memory.limit->restartAdvised);
        QCOMPARE(memory.limit->maxMb, 100000);
        (void)waitTask(client.setMemoryLimit(false, 49152));
        QCOMPARE(fake.http().lastRequest().body, QByteArray(R"({"mb":49152})"));
    }

    void realFailuresBecomeTheirKindAndMessage()
    {
        // The table below stores the ports and URLs of these locals, so they are declared ahead of
        // it and stay alive until its loop is done.
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const quint16 refusedPort = closed.port();
        HangingListener hanging;
        QVERIFY(hanging.isValid());
        QTcpServer silent; // accepts, never speaks TLS
        // The system completes the TCP connection for a listening socket, so what hangs here is
        // the TLS handshake. Its timeout has to read as one of connecting, not as one of waiting
        // for an answer.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        FakeCompanionServer noHead;
        noHead.http().on(QStringLiteral("GET"), QStringLiteral("/status")).reply(FakeReply::never());
        FakeCompanionServer wrongName;
        // The client trusts this chain, but the URL says localhost, so the check of the host name
        // is what fails.
        const auto [cert, key] = TestCa::instance().certificateFor(QStringLiteral("wrong.test"));
        wrongName.http().setCertificate(cert, key);
        FakeCompanionServer fine;

        using K = ServerControlErrorKind;
        // These URLs carry the numeric address and the fakes' URLs carry localhost; the expected
        // messages below differ in the same way, because they repeat the host of the URL.
        const auto at = [](quint16 port) { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)); };
        const QString tls = QStringLiteral("TLS failure talking to %1. Is the control API published with tailscale serve?");
        const QString connecting = QStringLiteral("Timed out connecting to 127.0.0.1. Is Tailscale connected on both ends?");
        // Cases that end in a refusal or a TLS failure get limits no loaded machine reaches, so only
        // the failure under test can end them; the short limits belong to the timeout cases.
        const ServerControlOptions patient = trusting(60000ms);
        // Differs from patient in its trust alone, so nothing else can explain the failure of the
        // case that uses it.
        ServerControlOptions untrusting = patient;
        untrusting.ssl = QSslConfiguration::defaultConfiguration();
        struct Case {
            const char *name;
            QUrl url;
            ServerControlOptions options;
            QString expected;
        };
        // The last row needs two limits: ten seconds leave the handshake ample time, so the 400 ms
        // run out while waiting for the head. With trusting(400ms) a slow handshake could use up
        // the connect limit first and give the "connecting" message instead.
        const QList<Case> cases{
            {"closed port", at(refusedPort), patient,
             kindText(K::offline, QStringLiteral("127.0.0.1 refused the connection. Is korvaneServer installed and its control "
                                                 "API published on :%1?").arg(refusedPort))},
            {"unknown CA", QUrl(fine.controlUrl()), untrusting, kindText(K::other, tls.arg("localhost"))},
            {"certificate for another name", QUrl(wrongName.controlUrl()), patient, kindText(K::other, tls.arg("localhost"))},
            {"listener that never answers", at(hanging.port()), trusting(400ms), kindText(K::timeout, connecting)},
            {"TLS peer that stays silent", at(silent.serverPort()), trusting(400ms), kindText(K::timeout, connecting)},
            {"head that never comes", QUrl(noHead.controlUrl()), trusting(400ms, 10000ms),
             kindText(K::timeout, QStringLiteral("Timed out waiting for localhost. The server may be busy or asleep."))},
        };
        for (const Case &c : cases) {
            // Any token text will do, since no case gets as far as an answer.
            const QString got = failureOf(ServerControlClient(c.url, QStringLiteral("t"), c.options).status());
            QVERIFY2(got == c.expected, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), got)));
        }
        // The server the client without the CA failed on answers a client that trusts it: no pooled
        // connection carries the first client's trust over to the second.
        QVERIFY(waitTask(clientOf(fine, fine.token()).status()).keyVersion >= 1);
    }

    void streamsFollowTheEventRules()
    {
        const Json line = {{"line", "a"}};
        const Json result = {{"result", {{"ok", 1}}}};
        struct Case {
            const char *name;
            FakeReply reply;
            QStringList expected;
        };
        // A stream that ends in good order with neither result nor error gets this error event
        // appended. It is an event and not an exception, so it carries the "error:" prefix and not
        // "throw:".
        const QString early = QStringLiteral("error:The server closed the connection before finishing");
        // Rows feed raw bytes where framing matters. An error event ends a stream as a result
        // does, so the CRLF row gets no closing error after it. In the split character, 0xC3 and
        // 0xA9 form é together, so decoding has to wait for the second byte. "5" is valid JSON but
        // no object, so it becomes a line. The cut chunk announces hexadecimal 30, that is 48
        // bytes, and delivers 16, so the transfer itself is broken and the stream throws.
        const QList<Case> cases{
            {"events after the result are dropped",
             FakeCompanionServer::events({line, result, Json{{"line", "late"}}}), {"line:a", R"(result:{"ok":1})"}},
            {"comments and other fields", FakeReply::stream().chunk(": ping\n\n").chunk("event: progress\nid: 7\ndata: {\"line\":\"a\"}\n\n").event(result),
             {"line:a", R"(result:{"ok":1})"}},
            {"CRLF framing", FakeReply::stream().chunk("data: {\"line\":\"a\"}\r\n\r\n").chunk("data: {\"error\":\"no disk\"}\r\n\r\n"),
             {"line:a", "error:no disk"}},
            {"event split over chunks", FakeReply::stream().chunk("data: {\"li").pause(30).chunk("ne\":\"a\"}\n").pause(30).chunk("\n").event(result),
             {"line:a", R"(result:{"ok":1})"}},
            {"character split over chunks", FakeReply::stream().chunk("data: {\"line\":\"caf\xc3").pause(30).chunk("\xa9\"}\n\n").event(result),
             {QStringLiteral("line:café"), R"(result:{"ok":1})"}},
            {"multi-line data is one JSON", FakeReply::stream().chunk("data: {\"line\":\ndata: \"a\"}\n\n").event(result),
             {"line:a", R"(result:{"ok":1})"}},
            {"non-JSON data become lines", FakeReply::stream().chunk("data: [DONE]\n\n").chunk("data: hello\n\n").chunk("data: 5\n\n"),
             {"line:[DONE]", "line:hello", "line:5", early}},
            {"clean end before the result", FakeCompanionServer::events({line}), {"line:a", early}},
            {"cut inside a chunk", FakeReply::stream().event(line).pause(30).raw("30\r\ndata: {\"line\":\"b").close(), {"line:a", "throw"}},
            {"invalid UTF-8", FakeReply::stream().event(line).pause(30).chunk("data: {\"line\":\"\xff\xfe\"}\n\n").event(result),
             {"line:a", "throw"}},
            {"error status with a JSON body", FakeReply::json(409, Json{{"error", "Run the installer first"}}),
             {"throw:Run the installer first"}},
        };
        FakeCompanionServer fake;
        const auto client = clientOf(fake, fake.token());
        for (const Case &c : cases) {
            // Set anew for each row and used up by one request, so a row does not leave its reply
            // to the next one.
            fake.http().on(QStringLiteral("POST"), QStringLiteral("/engines/ostrel/start")).replyOnce(c.reply);
            QStringList got = waitTask(collect(client.start(ServerEngine::Ostrel)));
            // A transport failure's text is Qt's; only that it failed matters.
            for (QString &item : got) {
                // Rows are told apart by their name here: a new row whose thrown text matters has
                // to begin with "error status", or its text is cut down to "throw" before the
                // comparison.
                if (item.startsWith(QLatin1String("throw:")) && !QString(c.name).startsWith(QLatin1String("error status")))
                    item = QStringLiteral("throw");
            }
            QVERIFY2(got == c.expected, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), got.join(" | "))));
        }
        // The client's start call has no parameters to send, yet its body is an empty object, like
        // that of the plain POST calls.
        QCOMPARE(fake.http().lastRequest().body, QByteArray("{}"));
    }

    void streamBodiesAndTheFakesState()
    {
        FakeCompanionServer fake;
        const auto client = clientOf(fake, fake.token());
        const QStringList switched = waitTask(collect(client.switchModel(ServerEngine::Ostrel, QStringLiteral("m"),
                                                                        {QStringLiteral("--language-only")})));
        QCOMPARE(fake.http().lastRequest().body, QByteArray(R"({"model":"m","flags":["--language-only"]})"));
        // The result closes the stream, so the last item is checked and any progress lines before
        // it do not matter.
        QCOMPARE(switched.last(), QStringLiteral(R"(result:{"engine":"ostrel","model":"m"})"));
        (void)waitTask(collect(client.stop(ServerEngine::Ostrel)));
        QVERIFY(!fake.running(QStringLiteral("ostrel")));
        const QStringList rotated = waitTask(collect(client.rotate()));
        QCOMPARE(fake.keyVersion(), 2);
        QVERIFY(rotated.last().startsWith(QStringLiteral("result:")));
        // Seven is the length of "result:"; what follows is the JSON that collect wrote out, which
        // reads back as a bundle.
        const PairBundle bundle = PairBundle::fromJson(Json::parse(rotated.last().mid(7).toStdString()));
        // The bundle has to carry the version the fake holds after the rotation, since the key
        // below is named after it.
        QCOMPARE(bundle.keyVersion, 2);
        QCOMPARE(bundle.engine(ServerEngine::Ostrel)->key, std::optional<QString>(QStringLiteral("key-ostrel-2")));
    }

    void droppingAStreamClosesItsConnection()
    {
        FakeCompanionServer fake;
        // After its first event the stream is held open by the server, so the disconnect awaited
        // below can come from the client alone.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update"))
            .reply(FakeReply::stream().event(Json{{"line", "downloading"}}).hold(QStringLiteral("never")));
        const auto client = clientOf(fake, fake.token());
        QCOMPARE(waitTask(firstThenDrop(client.update())), QStringLiteral("downloading"));
        // The close reaches the fake some time after the stream is dropped, hence a wait with a
        // limit instead of an immediate check.
        QVERIFY(fake.http().waitForClientDisconnects(1, 10000));
    }

    // A huge answer or event ends at its limit as a clear failure, and its connection is dropped.
    void answersAndEventsPastTheirLimit()
    {
        const QString tooLarge = QStringLiteral("The server sent more than 16 MB");
        FakeCompanionServer fake;
        // Both floods, 300 MB here and 50 MB below, lie far past 16 MB and sit inside a JSON
        // string that is never closed. No complete answer or event can therefore end the reading
        // before the limit does.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/status"))
            .reply(FakeReply::unframed(200, "application/json").raw("{\"uptime\": \"").flood("x", 300LL * 1024 * 1024));
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update"))
            .reply(FakeReply::stream().event(Json{{"line", "downloading"}}).chunk("data: {\"line\": \"").flood("y", 50LL * 1024 * 1024));
        // The fake sends from this same thread: on a loaded machine 16 MB through TLS can outlast the usual limit.
        const auto client = clientOf(fake, fake.token(), trusting(60000ms));
        QCOMPARE(failureOf(client.status()), kindText(ServerControlErrorKind::other, tooLarge));
        // Disconnects are counted from the start of the fake: one after the status call, two after
        // the update.
        QVERIFY2(fake.http().waitForClientDisconnects(1, 10000), qPrintable(QString::number(fake.http().requests().size())));
        // The event received ahead of the oversized one is still delivered; the limit ends the
        // stream without taking back what came before.
        QCOMPARE(waitTask(collect(client.update())), (QStringList{QStringLiteral("line:downloading"), QStringLiteral("throw:") + tooLarge}));
        QVERIFY(fake.http().waitForClientDisconnects(2, 10000));
        // Within the limit nothing changes.
        FakeCompanionServer fine;
        QVERIFY(waitTask(clientOf(fine, fine.token()).status()).keyVersion >= 1);
    }

    // Cancelling a client's token ends its waiting requests and closes their connections, so six of
    // them against a hanging server leave the next request its connection.
    void cancelEndsTheRequestAndItsConnection()
    {
        FakeCompanionServer fake;
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/engines/ostrel/start")).reply(FakeReply::never());
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/engines/ostrel/logs")).reply(FakeReply::never());
        // With a minute to wait, these requests cannot run into their own timeout during the test,
        // so it is the cancelling that ends them.
        const auto client = clientOf(fake, fake.token(), trusting(60000ms));
        for (int i = 0; i < 6; ++i) {
            const CancellationTokenPtr token = CancellationToken::create();
            // cancelledBy returns a further client and leaves the original untouched, which is why
            // client can still ask for the status after the loop.
            const ServerControlClient cancellable = client.cancelledBy(token);
            QCoro::Task<QStringList> stream = collect(cancellable.start(ServerEngine::Ostrel));
            // The task starts running when it is created, so the request is already on its way.
            // Waiting for its arrival makes sure that the cancel meets a request in flight. The
            // counts add up over the rounds: 1 and 2 in the first, 11 and 12 in the last.
            QVERIFY(fake.http().waitForRequests(2 * i + 1, 10000));
            QCoro::Task<QStringList> logs = cancellable.logs(ServerEngine::Ostrel);
            QVERIFY(fake.http().waitForRequests(2 * i + 2, 10000));
            token->cancel();
            QCOMPARE(waitTask(std::move(stream)), QStringList{QStringLiteral("throw:Cancelled")});
            QCOMPARE(failureOf(std::move(logs)), kindText(ServerControlErrorKind::other, QStringLiteral("Cancelled")));
            // The next round starts after both connections of this one are gone, so hanging
            // connections cannot pile up unnoticed.
            QVERIFY(fake.http().waitForClientDisconnects(2 * i + 2, 10000));
        }
        QVERIFY(waitTask(client.status()).keyVersion >= 1);
        // A client made from an already cancelled token sends nothing that stays open.
        const CancellationTokenPtr spent = CancellationToken::create();
        spent->cancel();
        QCOMPARE(failureOf(client.cancelledBy(spent).status()), kindText(ServerControlErrorKind::other, QStringLiteral("Cancelled")));
    }

    // Cancelled in the middle of an event that never ends: the stream fails at once and its
    // connection closes, so nothing more is read.
    void cancellingAnEndlessEventClosesItsConnection()
    {
        FakeCompanionServer fake;
        FakeReply endless = FakeReply::stream().event(Json{{"line", "downloading"}}).chunk("data: {\"line\": \"");
        // The pauses alone add up to 30 seconds, and the 3000 pieces of 4096 bytes come to about
        // 12.3 million bytes. That stays below the 16 MB limit, so the size cannot be what ends
        // the stream.
        for (int i = 0; i < 3000; ++i)
            endless.chunk(QByteArray(4096, 'y')).pause(10);
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update")).reply(endless);
        const CancellationTokenPtr token = CancellationToken::create();
        // The token comes in as a parameter and not as a capture: parameters are kept in the
        // coroutine's frame, while captures live in the lambda object and would dangle if that
        // went first.
        const auto cancelAfterFirst = [](QCoro::AsyncGenerator<ServerEvent> stream, CancellationTokenPtr cancel) -> QCoro::Task<QStringList> {
            QStringList out;
            try {
                for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
                    out << QStringLiteral("line:") + (*it).line.value_or(QString());
                    // The token is cancelled between two events, so the next ++it has to throw. If
                    // it delivered anything instead, a second "line:" would turn up in the list.
                    cancel->cancel();
                }
            } catch (const ServerControlException &e) {
                out << QStringLiteral("throw:") + e.message();
            }
            co_return out;
        };
        const auto client = clientOf(fake, fake.token()).cancelledBy(token);
        QCOMPARE(waitTask(cancelAfterFirst(client.update(), token)),
                 (QStringList{QStringLiteral("line:downloading"), QStringLiteral("throw:Cancelled")}));
        QVERIFY(fake.http().waitForClientDisconnects(1, 10000));
    }

    void pollsReuseOneConnection()
    {
        FakeCompanionServer fake;
        // Each round makes a new client, so the single connection counted below shows that the
        // pool is shared between clients with equal trust and not owned by one.
        for (int i = 0; i < 3; ++i)
            (void)waitTask(clientOf(fake, fake.token()).status());
        QCOMPARE(fake.http().requestCount(), 3);
        QCOMPARE(fake.http().connectionCount(), 1);
    }
};

// Runs without a GUI application, so no display is needed. The include after it brings in the
// meta-object code, which a Q_OBJECT class defined in a source file needs.
QTEST_GUILESS_MAIN(TestControlClient)
#include "tst_control_client.moc"
