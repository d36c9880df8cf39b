/*
 * Pairs with a fake companion server and checks what that leaves behind: server and profile rows,
 * keyring entries and search settings. A typical test sets up the fake, calls pair(), which ties
 * the service to that fake and waits for the result, then reads rows back with plain SQL and keys
 * with secretToolLookup(). init() makes a new data folder before it takes the database from its
 * provider, and cleanup() lets go in the reverse order. The polling tests shorten a process-wide
 * interval that cleanup() sets back. The remaining tests cover the choice of control URL, the
 * digest check of the bundled package and the default device name.
 */
#include "companion/bundled_package.h"
#include "companion/pairing_service.h"
#include "companion/server_providers.h"
#include "core/platform/secret_store.h"
#include "core/providers/await_provider.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_companion_server.h"
#include "keyring_lookup.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_env.h"
#include "wait_task.h"
#include "timer_watch.h"
#include "drain_events.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = ControlJson;
using namespace std::chrono_literals;

// Pairing, key refresh and the status poll over the fake companion server, a real store and the
// session keyring.
class TestPairingService : public QObject {
    Q_OBJECT
private:
    // Declared before m_db so that member destruction, which runs in reverse, would also drop the
    // database pointer before the folder.
    std::unique_ptr<DataFolder> m_data;
    std::shared_ptr<AppDatabase> m_db;

    // Waits for the whole pairing and returns its outcome; a failed pairing surfaces as an
    // exception from waitTask(). It sends the fake's current code, and tests that pair the same
    // fake twice set a new code in between.
    PairOutcome pair(FakeCompanionServer &fake, const QString &host = QStringLiteral("localhost"))
    {
        // The pairing call below takes a host but no port, so this step decides which fake
        // answers. With two fakes in one test it has to run again before each pairing.
        reachFakeCompanion(fake.port());
        return waitTask(pairingServiceProvider.read()->pair(fake.code(), QStringLiteral("Ann's laptop"), host));
    }

    // The order matters to callers that index the result: sort_order first, then creation time for
    // profiles that share one.
    QList<Profile> profiles()
    {
        return waitTask(m_db->run([](DbContext &ctx) {
            return ctx.select<Profile>(QStringLiteral("SELECT * FROM profiles ORDER BY sort_order, created_at"));
        }));
    }
    // Has no ORDER BY, so callers compare a single row or just the number of rows.
    QList<Server> servers()
    {
        return waitTask(m_db->run([](DbContext &ctx) { return ctx.select<Server>(QStringLiteral("SELECT * FROM servers")); }));
    }
    // Gives nullopt for a key that was not stored, which lets a test tell "left alone" from
    // "written".
    std::optional<QString> setting(const char *key) { return waitTask(m_db->getSetting(QLatin1String(key))); }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test runs this slot once before the first init(), so the home is isolated before a
        // data folder or database exists.
        isolateHome();
        // A failure here makes Qt Test skip the test functions, so a broken test CA shows up once
        // with its own error text and not as a row of failed TLS connections.
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
    }

    void init()
    {
        // The folder has to be in place before the provider is read in the next line, since
        // reading it is what hands out this test's database.
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
    }

    void cleanup()
    {
        // Gives up this object's share of the database first; the folder it belongs to goes in the
        // next line.
        m_db.reset();
        m_data.reset();
        // The interval is not part of the data folder, so it would otherwise stay at a polling
        // test's 97 ms for the tests that follow.
        setServerStatusInterval(10s);
    }

    void firstPairingStoresServerProfilesKeysAndSearch()
    {
        FakeCompanionServer fake;
        // Differs on purpose from the localhost that pair() connects to. The stored host and the
        // profile URLs must take this name from the bundle, while the control URL stays the one
        // that was used to pair.
        fake.setHost(QStringLiteral("mini.tail1234.ts.net"));
        const PairOutcome outcome = pair(fake);

        const Server s = outcome.server;
        // Compares whole rows, so the returned server must match the stored one in each field that
        // its equality covers.
        QCOMPARE(servers(), QList<Server>{s});
        QCOMPARE(s.name, QStringLiteral("Studio"));
        QCOMPARE(s.host, QStringLiteral("mini.tail1234.ts.net"));
        QCOMPARE(s.controlUrl, fake.controlUrl());
        QCOMPARE(s.sshUser, std::optional<QString>(QStringLiteral("ann")));
        QCOMPARE(s.packageVersion, std::optional<QString>(QStringLiteral("0.9.9")));
        QCOMPARE(s.keyVersion, 1);
        // The token is looked up in the keyring under a name built from the server's id, the same
        // name that must be empty after forget() below.
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(s.id)), std::optional<QString>(fake.token()));

        const QList<Profile> ps = profiles();
        QCOMPARE(ps.size(), 2);
        // The outcome lists the new profiles in the same order as their sort_order, 0 and then 1.
        QCOMPARE(outcome.profileIds, (QStringList{ps[0].id, ps[1].id}));
        // A new profile's name is the server's name and the engine's, joined by a middle dot.
        QCOMPARE(ps[0].name, QStringLiteral("Studio · Ostrel"));
        QCOMPARE(ps[0].serverType, QStringLiteral("ostrel"));
        QCOMPARE(ps[0].detectedType, std::optional<QString>(QStringLiteral("ostrel")));
        QCOMPARE(ps[0].sortOrder, 0);
        QCOMPARE(ps[0].baseUrl, QStringLiteral("https://mini.tail1234.ts.net:8443/v1"));
        QCOMPARE(ps[0].defaultModel, std::optional<QString>(QStringLiteral("mlx-community/Qwen3-8B-4bit")));
        QCOMPARE(ps[0].serverEngine, std::optional<ServerEngine>(ServerEngine::Ostrel));
        QCOMPARE(ps[1].name, QStringLiteral("Studio · llama.cpp router"));
        QCOMPARE(ps[1].serverType, QStringLiteral("llamaCpp"));
        QCOMPARE(ps[1].sortOrder, 1);
        QCOMPARE(ps[1].serverId, std::optional<QString>(s.id));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(ps[0].id)), std::optional<QString>(QStringLiteral("key-ostrel-1")));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(ps[1].id)), std::optional<QString>(QStringLiteral("key-router-1")));

        QCOMPARE(setting("search.searxng.baseUrl"), std::optional<QString>(QStringLiteral("https://mini.tail1234.ts.net:8445")));
        // No provider had been chosen in this new database, so pairing selects searxng.
        // enginesAndSearchFollowTheBundle() covers the case where one was already chosen.
        QCOMPARE(setting("search.provider"), std::optional<QString>(QStringLiteral("searxng")));
        QCOMPARE(fake.paired(), QStringList{QStringLiteral("Ann's laptop")});

        // Forgetting removes the row and the token; the profiles stay, unbound.
        waitTask(pairingServiceProvider.read()->forget(s.id));
        QVERIFY(servers().isEmpty());
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(s.id)), std::nullopt);
        QCOMPARE(profiles().size(), 2);
        QCOMPARE(profiles()[0].serverId, std::nullopt);
        // Keys that arrive for it afterwards do not bring it back.
        try {
            (void)waitTask(pairingServiceProvider.read()->applyBundle(PairBundle::fromJson(fake.bundle(false)), std::nullopt, s.id));
            QFAIL("a forgotten server was stored again");
        } catch (const ServerControlException &e) {
            QCOMPARE(e.message(), QStringLiteral("Server was removed"));
        }
        // The refusal must also leave nothing half done: the table is as empty as before the call.
        QVERIFY(servers().isEmpty());
    }

    // A second pairing with a known server updates its rows in place. Ids, names, the model and
    // the sort order survive; the keys, the key version, the package version and the engine
    // address are taken from the new bundle.
    void pairingAgainKeepsWhatTheUserChose()
    {
        FakeCompanionServer fake;
        const PairOutcome first = pair(fake);
        // The user renames the server and a profile, picks another model and reorders.
        const QString serverId = first.server.id;
        // Written straight to the table, so the service gets no hint of the rename and has to find
        // it in the row when it pairs again.
        waitTask(m_db->run([serverId](DbContext &ctx) {
            ctx.execute(QStringLiteral("UPDATE servers SET name = 'Mini upstairs' WHERE id = ?"), {serverId});
        }));
        Profile ostrel = profiles()[0];
        // The patch starts from the row as stored, so the upsert changes just the three fields set
        // below.
        ProfilePatch edit = ostrel.toPatch();
        edit.name = QStringLiteral("Fast one");
        edit.defaultModel = std::optional<QString>(QStringLiteral("my-model"));
        edit.sortOrder = 7;
        waitTask(m_db->upsertProfile(edit));

        // Raises the fake's key version from 1 to 2 and its keys with it, so "key-ostrel-1"
        // becomes "key-ostrel-2" in the next bundle.
        fake.rotateKeys();
        fake.setVersion(QStringLiteral("1.0.0"));
        fake.setCode(QStringLiteral("new-code-words-for-second-time"));
        // Moves the engine to another address. The profile must follow it, since the address
        // belongs to the server and not to the user's choices.
        fake.patchBundleEngines(Json{{"ostrel", {{"title", "Ostrel"}, {"enabled", true}, {"url", "https://mini:9443/v1"}}}});
        const PairOutcome again = pair(fake);

        QCOMPARE(again.server.id, first.server.id);
        QCOMPARE(again.server.name, QStringLiteral("Mini upstairs"));
        QCOMPARE(again.server.keyVersion, 2);
        QCOMPARE(again.server.packageVersion, std::optional<QString>(QStringLiteral("1.0.0")));
        // Equal times pass too, because both pairings can fall on the same clock reading.
        QVERIFY(again.server.pairedAt >= first.server.pairedAt);
        // The ids come in the order of the first pairing although the edit has swapped how the
        // profiles sort, so the list does not follow sort_order here.
        QCOMPARE(again.profileIds, first.profileIds);
        const QList<Profile> ps = profiles();
        QCOMPARE(ps.size(), 2);
        // Sort order 7 puts this profile behind the router's at 1, so it is picked by id and not
        // by position.
        const Profile kept = ps[0].id == ostrel.id ? ps[0] : ps[1];
        QCOMPARE(kept.name, QStringLiteral("Fast one"));
        QCOMPARE(kept.defaultModel, std::optional<QString>(QStringLiteral("my-model")));
        QCOMPARE(kept.sortOrder, 7);
        QCOMPARE(kept.baseUrl, QStringLiteral("https://mini:9443/v1"));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(ostrel.id)), std::optional<QString>(QStringLiteral("key-ostrel-2")));
    }

    // Pairs with one engine switched off, then refreshes the keys with a changed bundle, to show
    // which parts of a bundle create something, which only update and which leave stored values
    // alone.
    void enginesAndSearchFollowTheBundle()
    {
        FakeCompanionServer fake;
        // A disabled engine gets no new profile, which is why the pairing below yields one profile
        // and not two.
        fake.patchBundleEngines(Json{{"router", {{"title", "Router"}, {"enabled", false}, {"url", "https://r/v1"}}},
                                     {"searxng", {{"enabled", true}, {"url", ""}}}});
        // Stored before pairing, so that pairing meets a provider the user has already chosen.
        waitTask(m_db->setSetting(QStringLiteral("search.provider"), QStringLiteral("brave")));
        const PairOutcome outcome = pair(fake);
        QCOMPARE(outcome.profileIds.size(), 1);
        QCOMPARE(profiles().size(), 1);
        QCOMPARE(setting("search.searxng.baseUrl"), std::nullopt);

        // A key-less engine keeps its stored key; a disabled engine's existing profile is still updated;
        // a chosen search provider stays while the SearXNG address is updated.
        const QString ostrelId = outcome.profileIds[0];
        ProfilePatch router = ProfilePatch::insert(QStringLiteral("router-profile"), QStringLiteral("R"),
                                                             QStringLiteral("https://old/v1"), QDateTime::currentDateTime(),
                                                             QDateTime::currentDateTime());
        // The server id and the engine below are the only ties between this hand-made row and the
        // router. Its name and address match nothing in the bundle, yet the refresh must find it.
        router.serverId = std::optional<QString>(outcome.server.id);
        router.serverEngine = std::optional<ServerEngine>(ServerEngine::Router);
        waitTask(m_db->upsertProfile(router));
        fake.rotateKeys();
        fake.patchBundleEngines(Json{{"ostrel", {{"title", "Ostrel"}, {"enabled", true}, {"url", "https://o/v1"}, {"key", nullptr}}},
                                     {"searxng", {{"enabled", true}, {"url", "https://search.example"}}}});
        // A refresh goes through a client that carries the device token from pairing, so no
        // pairing code is needed.
        const auto client = serverClientFactoryProvider.read()(QUrl(outcome.server.controlUrl), fake.token());
        const PairOutcome refreshed = waitTask(pairingServiceProvider.read()->refreshKeys(outcome.server, client));
        // Updated profiles are reported as well as created ones, here with the disabled router's
        // among them.
        QCOMPARE(refreshed.profileIds, (QStringList{ostrelId, QStringLiteral("router-profile")}));
        QCOMPARE(waitTask(m_db->getProfile(QStringLiteral("router-profile")))->baseUrl, QStringLiteral("https://r/v1"));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(ostrelId)), std::optional<QString>(QStringLiteral("key-ostrel-1")));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(QStringLiteral("router-profile"))),
                 std::optional<QString>(QStringLiteral("key-router-2")));
        QCOMPARE(setting("search.provider"), std::optional<QString>(QStringLiteral("brave")));
        QCOMPARE(setting("search.searxng.baseUrl"), std::optional<QString>(QStringLiteral("https://search.example")));
        // A refresh is not a pairing, so the time of pairing must not move.
        QCOMPARE(refreshed.server.pairedAt, outcome.server.pairedAt);
    }

    // Each row gives the URL a bundle offers, the one already trusted and the one that must come
    // out. The offer wins only with https and the trusted host; its port may differ, so 9000 is
    // taken over 8446. In the other rows the trusted value comes back unchanged.
    void onlyAnHttpsUrlOnTheTrustedHostIsTaken_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("kept");
        const QString t = QStringLiteral("https://mini.tail1234.ts.net:8446");
        QTest::newRow("same host, other port") << "https://mini.tail1234.ts.net:9000" << t << "https://mini.tail1234.ts.net:9000";
        // The hosts are compared without regard to case or one trailing dot, but the offer is
        // returned in its own spelling and not normalised.
        QTest::newRow("case and one trailing dot") << "https://MINI.tail1234.ts.net.:8446" << t << "https://MINI.tail1234.ts.net.:8446";
        QTest::newRow("plain http") << "http://mini.tail1234.ts.net:8446" << t << t;
        QTest::newRow("another host") << "https://evil.example:8446" << t << t;
        QTest::newRow("empty") << "" << t << t;
        QTest::newRow("nothing trusted yet") << "https://mini.tail1234.ts.net:8446" << "" << "";
    }

    void onlyAnHttpsUrlOnTheTrustedHostIsTaken()
    {
        QFETCH(QString, offered);
        QFETCH(QString, trusted);
        QFETCH(QString, kept);
        QCOMPARE(PairingService::trustedControlUrl(offered, trusted), kept);
    }

    // Runs the same rule through a whole pairing: neither a plain http URL nor another name for
    // the same machine may replace the URL that was used to pair.
    void aBundleCannotMoveTheControlUrl()
    {
        FakeCompanionServer fake;
        // Exists only to supply a control URL with the http scheme.
        FakeCompanionServer plainOne(FakeHttpServer::Scheme::Http);
        fake.setBundleControlUrl(plainOne.controlUrl());
        const PairOutcome outcome = pair(fake);
        QCOMPARE(outcome.server.controlUrl, QStringLiteral("https://localhost:8446"));
        fake.setBundleControlUrl(QStringLiteral("https://127.0.0.1:%1").arg(fake.port()));
        fake.setCode(QStringLiteral("one-more-code-for-this-test"));
        QCOMPARE(pair(fake).server.controlUrl, QStringLiteral("https://localhost:8446"));
    }

    // Both servers are paired through localhost and report no host. A missing host must not count
    // as a match, or the second pairing would take over the first server's row.
    void serversWithoutAHostStayApart()
    {
        FakeCompanionServer a;
        FakeCompanionServer b;
        a.setHost(QString());
        b.setHost(QString());
        const QString first = pair(a).server.id;
        const QString second = pair(b).server.id;
        QVERIFY(first != second);
        QCOMPARE(servers().size(), 2);
    }

    void aBundleWithoutTokenFails()
    {
        FakeCompanionServer fake;
        // Answers /pair with a bundle built without the device token, in place of the fake's
        // normal reply.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/pair")).reply(FakeReply::json(200, fake.bundle(false)));
        reachFakeCompanion(fake.port());
        try {
            (void)waitTask(pairingServiceProvider.read()->pair(fake.code(), QStringLiteral("d"), QStringLiteral("localhost")));
            QFAIL("paired without a token");
        } catch (const ServerControlException &e) {
            QCOMPARE(e.message(), QStringLiteral("The server did not return a device token"));
            // The reply itself was a 200, so the error comes from checking the bundle and carries
            // no HTTP status.
            QCOMPARE(e.status(), std::nullopt);
        }
        // The pairing has to fail before a server row is written.
        QVERIFY(servers().isEmpty());
    }

    // Follows one refresh from start to end. While the key version stands still the poll asks only
    // for /status; when it rises, the poll fetches /keys once, pauses until that is done, stores
    // version 2 and then carries on.
    void risingKeyVersionFetchesKeysOnce()
    {
        FakeCompanionServer fake;
        const PairOutcome outcome = pair(fake);
        setServerStatusInterval(97ms); // an interval only the status poll uses: its ticks are counted
        const TimerWatch ticks(97ms);
        // Keeps the /keys reply back until release() is called with the same name, which freezes
        // the refresh halfway for the checks below.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/keys")).handle([&fake](const RecordedRequest &) {
            return FakeReply::json(200, fake.bundle(false)).holdHead(QStringLiteral("keys"));
        });
        QList<ServerStatus> seen;
        auto provider = serverStatusProvider(outcome.server.id);
        // Collects data values only, so loading and error states do not count as polls.
        provider.listen(this, [&seen](const AsyncValue<ServerStatus> &v) {
            if (v.hasData())
                seen << v.requireValue();
        }, true);
        // Three statuses with an unchanged version come first; without them the check for zero
        // /keys requests could pass before a poll had run.
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 3, 10000);
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/keys")).size(), 0);

        fake.rotateKeys();
        // One held reply means that the refresh has reached the server and is now waiting, so the
        // count of /status requests taken next should stand still.
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().heldCount(), 1, 10000);
        const int polls = fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size();
        // Five more ticks of the poll's own timer: all skipped while the refresh waits.
        const int ticked = ticks.ticks();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.ticks() >= ticked + 5, 10000);
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size(), polls);
        fake.http().release(QStringLiteral("keys"));
        // The new version in the row marks the end of the refresh, so the row is polled and not
        // the network.
        QTRY_COMPARE_WITH_TIMEOUT(waitTask(m_db->getServer(outcome.server.id))->keyVersion, 2, 10000);
        const int after = fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size();
        // Three further polls give a second fetch the chance to happen. The stored version now
        // equals the reported one, so the /keys count must still be 1.
        QTRY_VERIFY_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size() >= after + 3, 10000);
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/keys")).size(), 1);
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(outcome.profileIds[0])),
                 std::optional<QString>(QStringLiteral("key-ostrel-2")));
        // Every poll went over the first TLS connection.
        QCOMPARE(fake.http().connectionCount(), 1);
    }

    // A server deleted under a running poll gives an error on tick after tick and not just once,
    // and the poll ends only when its provider goes.
    void removedServerIsReportedOnEachTick()
    {
        FakeCompanionServer fake;
        const PairOutcome outcome = pair(fake);
        setServerStatusInterval(97ms); // an interval only the status poll uses: its timer is watched
        const TimerWatch ticks(97ms);
        int errors = 0;
        QString message;
        auto provider = serverStatusProvider(outcome.server.id);
        provider.listen(this, [&](const AsyncValue<ServerStatus> &v) {
            if (v.hasError()) {
                ++errors;
                message = v.errorMessage();
            }
        }, true);
        // Lets one request through before the deletion, so the poll is known to be running when
        // its row disappears.
        QTRY_VERIFY_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size() >= 1, 10000);
        waitTask(m_db->deleteServer(outcome.server.id));
        QTRY_VERIFY_WITH_TIMEOUT(errors >= 3, 10000);
        QCOMPARE(message, QStringLiteral("Server was removed"));
        // Invalidating stops the poll.
        provider.invalidate();
        m_data->restart(); // the poll's providers go; the fresh scope builds nothing
        const int polls = fake.http().requestCount();
        // The poll's timer goes with it: no tick is left to send anything.
        QTRY_VERIFY(ticks.allGone());
        // Lets events that were already queued run before the count is compared, so a late request
        // would still be noticed.
        drainEvents();
        QCOMPARE(fake.http().requestCount(), polls);
    }

    void packageNeedsItsExactDigest()
    {
        TempDir dir;
        const QByteArray archive = QByteArray("not really a tarball ") + QByteArray(1000, 'x');
        const QByteArray hex = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
        const auto sig = [&](const QByteArray &sha) {
            return "{\"signature\":\"c2ln\",\"version\":\"0.9.9\",\"sha256\":\"" + sha + "\"}";
        };
        QCOMPARE(BundledPackage::verify(sig(hex), archive)->version, QStringLiteral("0.9.9"));
        // Upper-case hex spells the same digest but is refused, because the comparison is made on
        // the exact text.
        QVERIFY(!BundledPackage::verify(sig(hex.toUpper()), archive));
        // A matching digest is not enough: the signature field has to be there.
        QVERIFY(!BundledPackage::verify("{\"version\":\"1\",\"sha256\":\"" + hex + "\"}", archive));
        QVERIFY(!BundledPackage::verify("[]", archive));

        setInstallerPackageFiles(dir.write(QStringLiteral("p.tar.gz"), archive), dir.write(QStringLiteral("p.sig"), sig(hex.toUpper())));
        QVERIFY(!waitTask(awaitProvider(bundledPackageProvider)));
        // Overwrites the same path, so the provider's file settings stay valid and only the
        // content changes.
        dir.write(QStringLiteral("p.sig"), sig(hex));
        // The provider keeps its earlier empty result, so it has to be invalidated before it reads
        // the files again.
        bundledPackageProvider.invalidate();
        const auto package = waitTask(awaitProvider(bundledPackageProvider));
        QVERIFY(package);
        QCOMPARE(package->bytes, archive);
        QCOMPARE(package->signature, QStringLiteral("c2ln"));
        // A missing archive gives an empty result and not an exception, even though the signature
        // file is good.
        setInstallerPackageFiles(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("p.sig")));
        bundledPackageProvider.invalidate();
        QVERIFY(!waitTask(awaitProvider(bundledPackageProvider)));
    }

    // A .local ending is dropped and dashes become blanks: "anns-laptop.local" turns into
    // "anns-laptop" and then "anns laptop". A name with nothing but blanks left falls back to
    // "This computer", yet "-box-" keeps its outer blanks.
    void defaultDeviceName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        QTest::newRow("dashes and .local") << "anns-laptop.local" << "anns laptop";
        QTest::newRow("plain") << "workstation" << "workstation";
        QTest::newRow("only dashes") << "---" << "This computer";
        QTest::newRow("empty") << "" << "This computer";
        QTest::newRow("not trimmed") << "-box-" << " box ";
    }

    void defaultDeviceName()
    {
        QFETCH(QString, host);
        QFETCH(QString, name);
        // The namespace is needed because this slot has the same name and would hide the free
        // function.
        QCOMPARE(kv::defaultDeviceName(host), name);
    }
};

QTEST_GUILESS_MAIN(TestPairingService)
#include "tst_pairing_service.moc"
