/*
 * Follows a profile row through the chain of providers built on it: client, adapter and model
 * list. The profiles live in a real store, the keys in the session's keyring, and fake servers log
 * each request, so that the tests can prove what was sent and what was not. Profiles of type
 * "auto" get special care: a model list may reveal the server type, which is stored in the profile
 * and leads to a new client. Row changes arrive later than the write, so tests call providerShows
 * before they judge a client.
 */
#include "adapters/adapter_provider.h"
#include "adapters/llamacpp_adapter.h"
#include "adapters/ollama_adapter.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "core/client/openai_client.h"
#include "core/state/profile_providers.h"
#include "data_folder.h"
#include "profile_rows.h"
#include "core/platform/secret_store.h"
#include "fake_model_server.h"

#include <QElapsedTimer>
#include <QTest>
#include "service_required.h"
#include "settled.h"
#include "drain_events.h"

using namespace kv;
using namespace kv::test;

namespace {

// Counts the GET requests logged for one path, so probes to other paths do not mix with list
// requests.
int hits(FakeModelServer &server, const QString &path)
{
    return static_cast<int>(server.http().requests(QStringLiteral("GET"), path).size());
}

} // namespace

// Clients and model lists over a real store and the keyring of the test session, against fake
// model servers.
class TestModelProviders : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::shared_ptr<AppDatabase> m_db;

    // Waits until the profiles provider shows the stored row of id.
    bool providerShows(const QString &id)
    {
        // Read once, before the wait, and compared as a whole row. If the row changes again
        // meanwhile, for example by a detection, the old copy may never match and the wait ends
        // with false after 10 s. The same happens when no row has this id.
        const std::optional<Profile> stored = storedProfile(*m_db, id);
        return QTest::qWaitFor([&] {
            for (const Profile &p : profilesProvider.read().valueOr({}))
                if (stored && p == *stored)
                    return true;
            return false;
        }, 10000);
    }

    // Reads the store, not the provider, and needs an existing row because the optional is
    // dereferenced unchecked.
    std::optional<QString> detectedType(const QString &id) { return storedProfile(*m_db, id)->detectedType; }

private Q_SLOTS:
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
    }

    void cleanup()
    {
        m_db.reset();
        m_data.reset();
    }

    void noProfileNoClientNoRequest()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const auto client = settled(clientProvider(newId()));
        QVERIFY(client.hasData());
        // Loading succeeded and the client inside is null: an unknown profile is not an error.
        QVERIFY(!*client.valueOrNull());
        const auto models = settled(modelsProvider(newId()));
        QVERIFY(models.hasData());
        QVERIFY(models.valueOrNull()->isEmpty());
        QCOMPARE(server.http().requestCount(), 0);
    }

    void clientCarriesTheKeyFromTheKeyring()
    {
        KV_REQUIRE_SERVICE(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "keyring",
                           "needs the keyring of the test session (scripts/test-env.sh)");
        FakeModelServer server(FakeModelServer::Persona::openAi);
        const QString id = addProfile(*m_db, QStringLiteral("Keyed"), server.baseUrl().toString(), QStringLiteral("openAi"));
        const auto store = secretStoreProvider.read();
        // Written before the client is first read, so that the client is built with the key
        // already in place.
        waitTask(store->write(SecretStore::profileKeyName(id), QStringLiteral("sk-test")));
        const auto client = settled(clientProvider(id)).valueOr({});
        QVERIFY(client);
        QCOMPARE(client->apiKey(), std::optional(QStringLiteral("sk-test")));
        QCOMPARE(client->type(), ServerType::openAi);
        // Fetching the list sends the request whose header is checked next.
        QVERIFY(settled(modelsProvider(id)).hasData());
        QCOMPARE(server.http().lastRequest().header("authorization"), QByteArray("Bearer sk-test"));
        // The keyring belongs to the session and not to the data folder, so cleanup would leave
        // the key behind.
        waitTask(store->write(SecretStore::profileKeyName(id), QString()));
    }

    void autoProfileDetectedFromTheListWithoutAProbe()
    {
        FakeModelServer server(FakeModelServer::Persona::llamaCpp);
        const QString id = addProfile(*m_db, QStringLiteral("Router"), server.baseUrl().toString(), QStringLiteral("auto"));

        const auto first = settled(clientProvider(id)).valueOr({});
        QVERIFY(first);
        QCOMPARE(first->type(), ServerType::auto_);
        QVERIFY(!settled(modelsProvider(id)).valueOr({}).isEmpty());

        // The owner "llamacpp" in the list is enough: stored, and no probe request.
        QTRY_COMPARE(detectedType(id), std::optional(QStringLiteral("llamaCpp")));
        QVERIFY(providerShows(id));
        // Storing the detected type changes the profile row, and that replaces the client. The
        // pointers are compared, so an equal but rebuilt client would count as new.
        const auto typed = settled(clientProvider(id)).valueOr({});
        QVERIFY(typed && typed != first);
        QCOMPARE(typed->type(), ServerType::llamaCpp);
        QVERIFY(!settled(modelsProvider(id)).valueOr({}).isEmpty());
        QVERIFY(server.http().settle()); // a second probe would be logged before the marker
        drainEvents();
        // The same pointer again: the type, once stored, must not set off another detection and
        // rebuild.
        QCOMPARE(settled(clientProvider(id)).valueOr({}), typed);
        // One list from the untyped client and one from the typed one. The total on the next line
        // is also 2, which leaves no room for a probe to any path.
        QCOMPARE(hits(server, QStringLiteral("/v1/models")), 2);
        QCOMPARE(server.http().requestCount(), 2);
    }

    void onlyBaseUrlAndTypeRebuildTheClient()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        FakeModelServer other(FakeModelServer::Persona::openAi);
        const QString id = addProfile(*m_db, QStringLiteral("Before"), server.baseUrl().toString(), QStringLiteral("openAi"));
        const QString neighbour =
            addProfile(*m_db, QStringLiteral("Neighbour"), server.baseUrl().toString(), QStringLiteral("openAi"), 1);
        const auto client = settled(clientProvider(id)).valueOr({});
        QVERIFY(client);

        changeProfile(*m_db, id, [](ProfilePatch &c) {
            c.name = QStringLiteral("After");
            c.defaultModel = std::optional(QStringLiteral("some-model"));
        });
        // A new address in another profile must not touch this client, although both profiles are
        // in the same list.
        changeProfile(*m_db, neighbour, [&](ProfilePatch &c) { c.baseUrl = other.baseUrl().toString(); });
        // An unchanged client proves something only once the provider has seen both new rows;
        // checked earlier, the test would pass on stale data.
        QVERIFY(providerShows(id));
        QVERIFY(providerShows(neighbour));
        QCOMPARE(settled(clientProvider(id)).valueOr({}), client);

        changeProfile(*m_db, id, [](ProfilePatch &c) { c.serverType = QStringLiteral("ollama"); });
        QVERIFY(providerShows(id));
        const auto retyped = settled(clientProvider(id)).valueOr({});
        QVERIFY(retyped && retyped != client);
        QCOMPARE(retyped->type(), ServerType::ollama);

        changeProfile(*m_db, id, [&](ProfilePatch &c) { c.baseUrl = other.baseUrl().toString(); });
        QVERIFY(providerShows(id));
        const auto moved = settled(clientProvider(id)).valueOr({});
        QVERIFY(moved && moved != retyped);
        QCOMPARE(moved->baseUrl(), other.baseUrl());
    }

    // The server type picks the adapter class, and a new type must give a new adapter. An unknown
    // profile has a null adapter.
    void adapterFollowsTheClient()
    {
        FakeModelServer server(FakeModelServer::Persona::llamaCpp);
        QVERIFY(!settled(adapterProvider(newId())).valueOr({}));

        const QString id = addProfile(*m_db, QStringLiteral("Router"), server.baseUrl().toString(), QStringLiteral("llamaCpp"));
        QVERIFY(providerShows(id));
        const auto router = settled(adapterProvider(id)).valueOr({});
        QVERIFY(std::dynamic_pointer_cast<LlamaCppAdapter>(router));
        QCOMPARE(router->client().baseUrl(), server.baseUrl());

        changeProfile(*m_db, id, [](ProfilePatch &c) { c.serverType = QStringLiteral("ollama"); });
        QVERIFY(providerShows(id));
        // The adapter is built on the client, so it can lag behind the profile row; the cast is
        // retried until the new class shows.
        QTRY_VERIFY(std::dynamic_pointer_cast<OllamaAdapter>(settled(adapterProvider(id)).valueOr({})));
        QVERIFY(settled(adapterProvider(id)).valueOr({}) != router);
    }

    // The bracket opens an IPv6 host and is never closed, so the URL cannot be parsed. The
    // client's error must pass on to the model list instead of turning into an empty list.
    void malformedBaseUrlIsTheClientsError()
    {
        const QString id = addProfile(*m_db, QStringLiteral("Broken"), QStringLiteral("http://[not a host"),
                                      QStringLiteral("openAi"));
        QVERIFY(settled(clientProvider(id)).hasError());
        QVERIFY(settled(modelsProvider(id)).hasError());
    }

    void quickListsStartOneDetection()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        // The lists answer; the probe's own list request waits until released.
        const QByteArray list(R"({"object":"list","data":[{"id":"m1","object":"model","owned_by":"someone"}]})");
        // Replies given with replyOnce are used up in order, then reply serves the rest. The first
        // list gets an answer, the probe's request is held, and later lists are answered at once.
        // The owner "someone" does not give the type away, which is why a probe is needed here.
        FakeRoute &models = server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models"));
        models.replyOnce(FakeReply::json(200, list));
        models.replyOnce(FakeReply::json(200, list).holdHead(QStringLiteral("probe")));
        models.reply(FakeReply::json(200, list));
        const QString id = addProfile(*m_db, QStringLiteral("Unknown"), server.baseUrl().toString(), QStringLiteral("auto"));

        QVERIFY(settled(modelsProvider(id)).hasData());
        // The detection must be under way before the list is fetched again. Otherwise the second
        // list could take the held reply, and no overlap would be tested.
        QVERIFY(server.http().waitForRequests(2));
        modelsProvider(id).invalidate();
        QVERIFY(settled(modelsProvider(id)).hasData());
        // Two lists and the held probe: the second list came through while the first detection was
        // still waiting, and started none of its own.
        QCOMPARE(hits(server, QStringLiteral("/v1/models")), 3);

        server.http().release(QStringLiteral("probe"));
        QTRY_COMPARE(detectedType(id), std::optional(QStringLiteral("openAi")));
        QVERIFY(providerShows(id));
        // The client takes on the detected type, and the list below is fetched anew through it.
        QCOMPARE(settled(clientProvider(id)).valueOr({})->type(), ServerType::openAi);
        QVERIFY(settled(modelsProvider(id)).hasData());
        QVERIFY(server.http().settle()); // a second probe would be logged before the marker
        QCOMPARE(hits(server, QStringLiteral("/api/version")), 1);
        // Two lists from the untyped client, one request from the probe and one list from the
        // typed client make four. A second detection would raise this count or the one above.
        QCOMPARE(hits(server, QStringLiteral("/v1/models")), 4);
    }

    void typeChosenByHandIsNeverProbed()
    {
        FakeModelServer server(FakeModelServer::Persona::ollama);
        const QString id = addProfile(*m_db, QStringLiteral("Ollama"), server.baseUrl().toString(), QStringLiteral("ollama"));
        QVERIFY(settled(modelsProvider(id)).hasData());
        QVERIFY(server.http().settle()); // a probe would be logged before the marker
        // The single request is the list itself. The detected type also stays unset, so a type
        // chosen by hand is not copied into that field.
        QCOMPARE(server.http().requestCount(), 1);
        QCOMPARE(detectedType(id), std::optional<QString>());
    }
};

QTEST_GUILESS_MAIN(TestModelProviders)
#include "tst_model_providers_service.moc"
