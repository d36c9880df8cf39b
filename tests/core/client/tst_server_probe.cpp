/*
 * Checks how a server's type and version are found by asking it a few questions in a fixed order.
 * A probe lists the models first, looks for a known header or owner, then tries one endpoint after
 * another until something matches, and finally asks for the version where the type has one. The
 * tests compare the recorded request lines as well as the result, so an extra or reordered request
 * fails too. Failures of the first request reach the caller as exceptions, with a special text
 * when the base URL already contains /v1.
 */
#include "core/client/connection_errors.h"
#include "core/client/probe.h"
#include "fake_model_server.h"
#include "wait_for.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Persona = FakeModelServer::Persona;
using Json = nlohmann::ordered_json;

// Both enums are used as column types in the data tables, which requires them to be known as
// metatypes.
Q_DECLARE_METATYPE(kv::ServerType)
Q_DECLARE_METATYPE(kv::test::FakeModelServer::Persona)

namespace {

// Turns the recorded requests into lines such as "GET /props", in order of arrival, so that a
// whole probe can be compared as one list.
QStringList requestLine(const FakeHttpServer &http)
{
    QStringList out;
    for (const RecordedRequest &r : http.requests())
        out.append(r.method + QLatin1Char(' ') + r.path);
    return out;
}

} // namespace

class TestServerProbe : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keys()
    {
        // Keys are matched with exact case. An unknown or absent key gives auto_ and no error.
        QCOMPARE(serverTypeFromKey(QStringLiteral("llamaCpp")), ServerType::llamaCpp);
        QCOMPARE(serverTypeFromKey(QStringLiteral("llamacpp")), ServerType::auto_);
        QCOMPARE(serverTypeFromKey(std::nullopt), ServerType::auto_);
        QCOMPARE(serverTypeFromKey(QStringLiteral("openAi")), ServerType::openAi);
        QCOMPARE(serverTypeKey(ServerType::auto_), QStringLiteral("auto"));
        QCOMPARE(serverTypeLabel(ServerType::openAi), QStringLiteral("Generic OpenAI"));
        // Pins the position in the list, so reordering the types fails here.
        QCOMPARE(allServerTypes().indexOf(ServerType::ollama), 3);
    }

    // Each persona is told apart with the expected sequence of requests.
    void detection_data()
    {
        QTest::addColumn<Persona>("persona");
        // The tweak changes the persona's replies before the probe runs, which lets a row set up
        // conflicting or missing signs.
        QTest::addColumn<std::function<void(FakeModelServer &)>>("tweak");
        QTest::addColumn<ServerType>("type");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("requests");
        const std::function<void(FakeModelServer &)> none = [](FakeModelServer &) {};
        // The model list names another owner on purpose. The header decides and also holds the
        // version, so one request is enough.
        QTest::newRow("ostrel by header") << Persona::ostrel << std::function<void(FakeModelServer &)>([](FakeModelServer &s) {
            s.setModels(Json::array({{{"id", "m"}, {"owned_by", "llamacpp"}}})); // the header wins
        }) << ServerType::ostrel << "ostrel/0.9.3" << QStringList{"GET /v1/models"};
        // The owner in the model list settles the type, so /props is asked only for the version.
        QTest::newRow("llamaCpp by owner") << Persona::llamaCpp << none << ServerType::llamaCpp << "b5123-abc"
                                           << QStringList{"GET /v1/models", "GET /props"};
        // The /props stub would also match, but /api/version is tried earlier and ends the search.
        // It is requested twice: once to detect the type and once to read the version.
        QTest::newRow("ollama by /api/version") << Persona::ollama << std::function<void(FakeModelServer &)>([](FakeModelServer &s) {
            s.http().on(QStringLiteral("GET"), QStringLiteral("/props")).reply(FakeReply::json(200, QByteArray(R"({"build_info":"x"})")));
        }) << ServerType::ollama << "0.6.2" << QStringList{"GET /v1/models", "GET /api/version", "GET /api/version"};
        // Without an owner, and with /props failing, /models is the sign that remains. The second
        // /props request is the version lookup; it fails too, which leaves the version empty
        // without failing the probe.
        QTest::newRow("llamaCpp router by /models") << Persona::llamaCpp << std::function<void(FakeModelServer &)>([](FakeModelServer &s) {
            s.setModels(Json::array({{{"id", "m"}}}));
            s.http().on(QStringLiteral("GET"), QStringLiteral("/props")).reply(FakeReply::error(404, QStringLiteral("nope")));
        }) << ServerType::llamaCpp << ""
           << QStringList{"GET /v1/models", "GET /api/version", "GET /props", "GET /models", "GET /props"};
        // This type is what is left after all four requests bring no match, and no version is
        // asked for.
        QTest::newRow("generic") << Persona::openAi << none << ServerType::openAi << ""
                                 << QStringList{"GET /v1/models", "GET /api/version", "GET /props", "GET /models"};
    }

    void detection()
    {
        QFETCH(Persona, persona);
        QFETCH(std::function<void(FakeModelServer &)>, tweak);
        QFETCH(ServerType, type);
        QFETCH(QString, version);
        QFETCH(QStringList, requests);
        FakeModelServer server(persona);
        tweak(server);
        const ProbeResult result =
            kv::test::waitFor(ServerProbe(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::auto_)).run());
        QCOMPARE(result.type, type);
        // A missing version is compared as an empty string, which is how the table writes it.
        QCOMPARE(result.version.value_or(QString()), version);
        QVERIFY(result.modelCount() >= 1);
        QCOMPARE(requestLine(server.http()), requests);
    }

    void hintSkipsDetection()
    {
        // The persona deliberately contradicts the hint. The given type is taken without checking,
        // and only the model list and that type's version endpoint are requested.
        FakeModelServer server(Persona::llamaCpp);
        const ProbeResult result = kv::test::waitFor(
            ServerProbe(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::auto_)).run(ServerType::ollama));
        QCOMPARE(result.type, ServerType::ollama);
        QVERIFY(!result.version); // /api/version is a 404 here
        QCOMPARE(requestLine(server.http()), (QStringList{"GET /v1/models", "GET /api/version"}));
    }

    void modelListFailures()
    {
        FakeModelServer server(Persona::openAi);
        server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::error(401, QStringLiteral("no")));
        const ServerProbe probe(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::auto_));
        try {
            (void)kv::test::waitFor(probe.run());
            QFAIL("must fail");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.kind(), ConnectionErrorKind::unauthorized);
        }
        // The new reply takes the place of the 401 for the same route, and the same probe object
        // is run again. A 200 with a body that is not JSON lets the parser's own exception
        // through, not a ConnectionException.
        server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::bytes(200, "<html>"));
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::parse_error, (void)kv::test::waitFor(probe.run()));
    }

    // A base URL that already ends in /v1 asks for /v1/v1/models; its 404 says how to fix the URL.
    void modelListStatusTexts_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // %1 is the full path that was requested, including the doubled /v1. The host is shown
        // without its port.
        const QString hint = QStringLiteral("HTTP 404 from 127.0.0.1: there is no %1 on this server. Leave \"/v1\" out of "
                                            "the base URL; it is added to every request.");
        QTest::newRow("base ends in /v1") << "/v1" << 404 << hint.arg(QStringLiteral("/v1/v1/models"));
        QTest::newRow("under a prefix") << "/api/v1" << 404 << hint.arg(QStringLiteral("/api/v1/v1/models"));
        // The trailing slash is dropped before the check, so the text is the same as without it.
        QTest::newRow("with a trailing slash") << "/v1/" << 404 << hint.arg(QStringLiteral("/v1/v1/models"));
        QTest::newRow("plain base, 404") << "" << 404 << "HTTP 404 from 127.0.0.1: broken";
        // The advice is tied to status 404; for a 500 the server's own message is kept.
        QTest::newRow("base ends in /v1, other status") << "/v1" << 500 << "HTTP 500 from 127.0.0.1: broken";
        // The last path segment must be exactly v1. The ending of "apiv1" does not count.
        QTest::newRow("v1 only as a word's end") << "/apiv1" << 404 << "HTTP 404 from 127.0.0.1: broken";
    }
    void modelListStatusTexts()
    {
        QFETCH(QString, basePath);
        QFETCH(int, status);
        QFETCH(QString, message);
        FakeModelServer server(Persona::openAi);
        server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::error(status, QStringLiteral("broken")));
        // With a base path the request misses the /v1/models route, so the fallback has to give
        // the same status and text.
        server.http().setFallback(FakeReply::error(status, QStringLiteral("broken")));
        QUrl base = server.baseUrl();
        base.setPath(basePath);
        const ServerProbe probe(OpenAiClient(std::nullopt, base, ServerType::auto_));
        try {
            (void)kv::test::waitFor(probe.run());
            QFAIL("must fail");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.message(), message);
            // The status code must be kept even when the message is replaced by the advice.
            QCOMPARE(e.statusCode(), std::optional<int>(status));
        }
    }

    void typeFromModels()
    {
        // Builds a model in which only the owner differs, since that is the field the type is
        // derived from.
        const auto owned = [](const char *owner) { return ModelInfo{QStringLiteral("m"), std::nullopt, QString::fromLatin1(owner), {}}; };
        // ostrel wins although it comes second, so the order of the models does not decide. Owners
        // are matched with exact case, and an empty or unknown list gives auto_, which leaves the
        // decision to the later requests.
        QCOMPARE(ServerProbe::typeFromModels({owned("llamacpp"), owned("ostrel")}), ServerType::ostrel);
        QCOMPARE(ServerProbe::typeFromModels({owned("llamacpp")}), ServerType::llamaCpp);
        QCOMPARE(ServerProbe::typeFromModels({owned("Ostrel")}), ServerType::auto_);
        QCOMPARE(ServerProbe::typeFromModels({}), ServerType::auto_);
    }
};

QTEST_GUILESS_MAIN(TestServerProbe)
#include "tst_server_probe.moc"
