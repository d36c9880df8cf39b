// The server controller without any widget, over the fake companion server, a real store and the
// session keyring: each operation's request, label and log, one operation at a time, Cancel ending
// the request, error texts, key storage after a rotation, the wait after a package update, and an
// operation finishing after its view has dropped the controller.
#include "companion/pairing_service.h"
#include "companion/server_providers.h"
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "fake_companion_server.h"
#include "features/server/server_controller.h"
#include "keyring_lookup.h"
#include "test_ca.h"
#include "test_env.h"
#include "wait_task.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// Takes the first argument of each recorded signal, in the order they were emitted. A spy keeps
// collecting until it is cleared, so a test comparing the whole list sees every toast since then.
QStringList toasts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.first().toString();
    return out;
}

} // namespace

// The tests run a real pairing against a fresh fake server, then create a controller from the
// stored server's id. Replies are held by name and released later, which lets a test look at the
// controller in the middle of an operation without relying on timing.
class TestServerController : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<ProviderScope> m_scope;
    // Shared with the provider scope; cleanup() lets go of this before ending the scope.
    std::shared_ptr<AppDatabase> m_db;

    // The fake's port has to be announced first, because the pairing below names only the host.
    // Pairing for real leaves the server row and its token in place, which the controller's
    // operations and the key checks depend on.
    Server pair(FakeCompanionServer &fake)
    {
        reachFakeCompanion(fake.port());
        return waitTask(pairingServiceProvider.read()->pair(fake.code(), QStringLiteral("Ann's laptop"), QStringLiteral("localhost")))
            .server;
    }
    // Reads the row itself, so it tells what a rotation persisted. It takes the first row without
    // checking, so a server must have been paired before.
    int storedKeyVersion()
    {
        return waitTask(m_db->run([](DbContext &ctx) { return ctx.select<Server>(QStringLiteral("SELECT * FROM servers")); }))
            .first()
            .keyVersion;
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        // A failure here makes QtTest skip all the tests, which gives one clear reason instead of
        // a connection error in each.
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
    }

    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        // Set before the scope and the store are made, so that the database is opened in this
        // test's directory.
        qputenv("XDG_DATA_HOME", m_data->path().toLocal8Bit());
        m_scope = std::make_unique<ProviderScope>();
        m_db = databaseProvider.read();
        setServerStatusInterval(10s);
    }

    void cleanup()
    {
        m_db.reset();
        m_scope.reset();
    }

    // Every case runs the same course: the reply is held, the running state is checked, a second
    // operation is tried, then the reply is released and the log and request body are compared.
    void eachStreamedOperationSendsItsRequestUnderItsLabel()
    {
        using Call = std::function<QCoro::Task<>(ServerController &)>;
        // The lambdas only pass on the task that the controller returns. The name serves the
        // failure messages and is not sent anywhere.
        const struct {
            const char *name;
            Call call;
            QString path;
            QString label;
            Json body;
        } cases[]{
            {"start", [](ServerController &c) { return c.engineAction(ServerEngine::Router, "llama.cpp router", ServerController::EngineVerb::Start); },
             "/engines/router/start", "Start llama.cpp router", Json::object()},
            {"stop", [](ServerController &c) { return c.engineAction(ServerEngine::Ostrel, "Ostrel", ServerController::EngineVerb::Stop); }, "/engines/ostrel/stop",
             "Stop Ostrel", Json::object()},
            {"restart", [](ServerController &c) { return c.engineAction(ServerEngine::Ostrel, "Ostrel", ServerController::EngineVerb::Restart); },
             "/engines/ostrel/restart", "Restart Ostrel", Json::object()},
            {"switch", [](ServerController &c) { return c.switchModel(ServerEngine::Ostrel, "Ostrel", "mlx/a", {"--language-only"}); },
             "/engines/ostrel/switch", "Switch Ostrel to mlx/a", Json{{"model", "mlx/a"}, {"flags", {"--language-only"}}}},
            {"install", [](ServerController &c) { return c.installModel(ServerEngine::Router, "qwen3-8b"); }, "/engines/router/install",
             "Install qwen3-8b", Json{{"model", "qwen3-8b"}}},
            {"remove", [](ServerController &c) { return c.removeModel(ServerEngine::Router, "old.gguf"); }, "/engines/router/remove",
             "Remove old.gguf", Json{{"model", "old.gguf"}}},
            {"update engines", [](ServerController &c) { return c.updateEngines(); }, "/update", "Update engines", Json::object()},
        };
        FakeCompanionServer fake;
        const Server server = pair(fake);
        // One controller serves all the cases, so each case also shows that the one before it
        // freed the controller and that the log starts afresh.
        const auto controller = ServerController::create(server.id);
        for (const auto &c : cases) {
            // The reply is held before its head under the path as its name. The operation
            // therefore stays unfinished until release(c.path), however fast the machine is.
            fake.http().on(QStringLiteral("POST"), c.path)
                .reply(FakeCompanionServer::events({Json{{"line", "working"}}, Json{{"result", Json::object()}}}).holdHead(c.path));
            // A QCoro task starts running when it is called, so the operation is under way here
            // although nobody waits for it yet.
            QCoro::Task<> running = c.call(*controller);
            QTRY_COMPARE(controller->busy(), std::optional<QString>(c.label));
            QVERIFY2(controller->cancellable(), c.name);
            // The paths differ from case to case, so one request is the exact count for each.
            // Waiting for it makes sure the second operation below meets one that has reached the
            // server.
            QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("POST"), c.path).size(), 1, 10000);
            // A second operation meanwhile is refused before it reaches the server.
            QSignalSpy toast(controller.get(), &ServerController::toast);
            // This wait can end while the first reply is still held only because the second
            // operation is turned away. If it were queued instead, the test would stall here.
            waitTask(controller->updatePackage(BundledPackage{QStringLiteral("9.9.9"), QStringLiteral("c2ln"), QByteArray("pkg")}));
            QCOMPARE(toasts(toast), QStringList{QStringLiteral("Wait for \"") + c.label + QStringLiteral("\" to finish")});
            QCOMPARE(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/package")).size(), 0);
            // The release must come before the wait: the other way round, the task would wait for
            // a reply that nobody lets go.
            fake.http().release(c.path);
            waitTask(std::move(running));
            QCOMPARE(controller->busy(), std::nullopt);
            // The log is the label, one entry for each line event and a closing mark. The result
            // event adds no text of its own; it is what turns the end into "✓ Done".
            QCOMPARE(controller->logLines(), (QStringList{QStringLiteral("› ") + c.label, QStringLiteral("working"), QStringLiteral("✓ Done")}));
            // Operations without parameters are expected to send an empty JSON object, not an
            // empty body.
            QVERIFY2(fake.http().requests(QStringLiteral("POST"), c.path).first().json() == c.body, c.name);
        }
    }

    void failuresReachTheLogAndTheToasts()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        const auto controller = ServerController::create(server.id);
        // Collects across the next three failures, so the comparison after them also proves that
        // each gave exactly one toast, in order.
        QSignalSpy toast(controller.get(), &ServerController::toast);

        // An error event, a stream cut short and a refused request.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update"))
            .replyOnce(FakeCompanionServer::events({Json{{"line", "brew upgrade"}}, Json{{"error", "brew is busy"}}}));
        // The text of the error event is used as it stands, once in the log behind the cross and
        // once as the toast.
        waitTask(controller->updateEngines());
        QCOMPARE(controller->logLines(),
                 (QStringList{QStringLiteral("› Update engines"), QStringLiteral("brew upgrade"), QStringLiteral("✗ brew is busy")}));
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update"))
            .replyOnce(FakeReply::stream().event(Json{{"line", "brew upgrade"}}).end());
        // The stream ends properly but with neither a result nor an error event. Ending alone does
        // not count as success, so the controller supplies its own text.
        waitTask(controller->updateEngines());
        const QString cut = QStringLiteral("The server closed the connection before finishing");
        QCOMPARE(controller->logLines().last(), QStringLiteral("✗ ") + cut);
        // Here the refusal is the HTTP status itself, before any event. The toast takes the
        // "error" field of the body, not the number 409.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/memory-limit"))
            .replyOnce(FakeReply::json(409, Json{{"error", "Run the installer on the server first"}}));
        waitTask(controller->setMemoryLimit(false, 49152));
        QCOMPARE(toasts(toast),
                 (QStringList{QStringLiteral("brew is busy"), cut, QStringLiteral("Run the installer on the server first")}));
        QCOMPARE(controller->busy(), std::nullopt);

        // A server whose package predates self-updates.
        toast.clear();
        // The 404 is translated: the server's own "no route" would tell the user nothing, so it
        // must appear neither in the toast nor in the log.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/package")).replyOnce(FakeReply::error(404, QStringLiteral("no route")));
        waitTask(controller->updatePackage(BundledPackage{QStringLiteral("9.9.9"), QStringLiteral("c2ln"), QByteArray("pkg")}));
        const QString tooOld = QStringLiteral("This server's package is too old to update itself. Install the new package on it once; "
                                              "after that, updates come through here.");
        QCOMPARE(toasts(toast), QStringList{tooOld});
        QCOMPARE(controller->logLines(), (QStringList{QStringLiteral("› Update server package to 9.9.9"), QStringLiteral("✗ ") + tooOld}));

        // The logs' failure is the dialog's text, not a toast.
        toast.clear();
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/engines/ostrel/logs")).reply(FakeReply::json(500, Json{{"error", "no log"}}));
        // The answer carries either lines or an error. Only the presence of the error text is
        // checked, not its wording.
        const ServerLogs failed = waitTask(controller->logs(ServerEngine::Ostrel));
        QVERIFY(!failed.lines);
        QVERIFY(failed.error && !failed.error->isEmpty());
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/engines/ostrel/logs"))
            .reply(FakeReply::json(200, Json{{"lines", {"started ostrel", "listening"}}}));
        const ServerLogs logs = waitTask(controller->logs(ServerEngine::Ostrel));
        QVERIFY2(logs.lines, qPrintable(logs.error.value_or(QString())));
        QCOMPARE(*logs.lines, (QStringList{QStringLiteral("started ostrel"), QStringLiteral("listening")}));
        // The spy was cleared before the first request for logs, so this covers both the failed
        // and the successful one.
        QCOMPARE(toast.size(), 0);

        // A server that is not stored.
        const auto unknown = ServerController::create(QStringLiteral("srv-none"));
        QSignalSpy unknownToast(unknown.get(), &ServerController::toast);
        // Creating a controller for an unknown id works; the missing server shows only when an
        // operation looks it up. run() then gives an empty result and a toast, while logs() puts
        // the same text in its error.
        QCOMPARE(waitTask(unknown->run(QStringLiteral("Update engines"), [](ServerControlClient c) { return c.update(); })), std::nullopt);
        QCOMPARE(toasts(unknownToast), QStringList{QStringLiteral("Server not found")});
        QCOMPARE(unknown->busy(), std::nullopt);
        QCOMPARE(waitTask(unknown->logs(ServerEngine::Ostrel)).error, std::optional<QString>(QStringLiteral("Server not found")));
    }

    void cancelEndsTheRequestAndFreesTheController()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        const auto controller = ServerController::create(server.id);
        // Sends one line and then stalls, so the cancellation hits a stream that has started but
        // cannot finish by itself.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update"))
            .reply(FakeReply::stream().event(Json{{"line", "brew upgrade"}}).hold(QStringLiteral("stall")));
        // Calls run() directly rather than updateEngines(), because its result is needed below: a
        // cancelled operation must end with an empty one.
        QCoro::Task<std::optional<ControlJson>> running =
            controller->run(QStringLiteral("Update engines"), [](ServerControlClient c) { return c.update(); });
        // Two entries are the label and the first streamed line, which proves that the reply is
        // being read when Cancel comes.
        QTRY_COMPARE_WITH_TIMEOUT(controller->logLines().size(), 2, 10000);
        // Cancel acts at once. The two checks after it run without returning to the event loop, so
        // the controller is free and the log closed before the request has wound down.
        controller->cancel();
        QCOMPARE(controller->busy(), std::nullopt);
        QCOMPARE(controller->logLines().last(), QStringLiteral("✗ Cancelled"));
        // The server sees its client leave, so the request was really ended and not just ignored
        // from then on.
        QVERIFY(fake.http().waitForClientDisconnects(1, 10000));
        // The task is still waited for: it has to finish although its reply was never completed.
        QCOMPARE(waitTask(std::move(running)), std::nullopt);
        // Nothing more reaches the log once cancelled, and the next operation runs.
        waitTask(controller->engineAction(ServerEngine::Router, QStringLiteral("llama.cpp router"), ServerController::EngineVerb::Start));
        // The first entry is the new label, so the cancelled operation's lines are gone and no
        // late line from it has slipped in ahead.
        QCOMPARE(controller->logLines().first(), QStringLiteral("› Start llama.cpp router"));
        QCOMPARE(controller->logLines().last(), QStringLiteral("✓ Done"));
        fake.http().release(QStringLiteral("stall"));

        // Updates and memory limits cannot be cancelled: Cancel is not offered and does nothing.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/memory-limit"))
            .reply(FakeReply::json(200, Json{{"memory", fake.status()["memory"]}, {"restartAdvised", true}}).holdHead(QStringLiteral("limit")));
        // Automatic with no number given: the request must then hold {"automatic": true} and
        // nothing about a limit, as compared at the end.
        QCoro::Task<> limit = controller->setMemoryLimit(true, std::nullopt);
        QTRY_COMPARE(controller->busy(), std::optional<QString>(QStringLiteral("Setting memory for models")));
        QVERIFY(!controller->cancellable());
        // The request has to be at the server before cancel() is tried, otherwise the call would
        // not show that a running change survives it.
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/memory-limit")).size(), 1, 10000);
        controller->cancel();
        QVERIFY(controller->busy());
        fake.http().release(QStringLiteral("limit"));
        waitTask(std::move(limit));
        QCOMPARE(controller->busy(), std::nullopt);
        const Json automatic{{"automatic", true}};
        QVERIFY(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/memory-limit")).first().json() == automatic);
    }

    void aRotationStoresTheNewKeysAfterItsViewHasGone()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        // Kept for the last comparison: a rotation raises the key version from 1 to 2 but leaves
        // the server's token as it was.
        const std::optional<QString> oldToken = secretToolLookup(SecretStore::serverTokenName(server.id));
        auto controller = ServerController::create(server.id);
        QSignalSpy toast(controller.get(), &ServerController::toast);
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/rotate")).reply(FakeReply::stream().event(Json{{"line", "Rotating keys"}}).end());
        // This first attempt breaks off after one line, so it leaves the version at 1 and the
        // rotating mark cleared, a clean start for the second attempt.
        waitTask(controller->rotate());
        // Cut short: nothing is stored and the server is not marked as rotating any more.
        QCOMPARE(toasts(toast), QStringList{QStringLiteral("The server closed the connection before finishing")});
        QCOMPARE(storedKeyVersion(), 1);
        QVERIFY(!pairingServiceProvider.read()->isRotating(server.id));

        // Must precede the reply below, since the bundle is taken at the moment the reply is built
        // and has to hold the new keys.
        fake.rotateKeys();
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/rotate"))
            .reply(FakeCompanionServer::events({Json{{"line", "Rotating keys"}}, Json{{"result", fake.bundle(false)}}}).holdHead(QStringLiteral("rotate")));
        QCoro::Task<> rotating = controller->rotate();
        // Checked right after the call with no waiting, so the mark has to be set before the
        // rotation first suspends.
        QVERIFY(pairingServiceProvider.read()->isRotating(server.id));
        // The count is 2 because the interrupted attempt sent a request to the same path.
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/rotate")).size(), 2, 10000);
        // The view lets go of its controller; the running rotation keeps it.
        QPointer<ServerController> watch(controller.get());
        controller.reset();
        QVERIFY(watch);
        fake.http().release(QStringLiteral("rotate"));
        waitTask(std::move(rotating));
        // The new version was stored with no view left, through the running task alone.
        QCOMPARE(storedKeyVersion(), 2);
        QVERIFY(!pairingServiceProvider.read()->isRotating(server.id));
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(server.id)), oldToken);
        // Retried because the controller may be destroyed slightly after its task has finished. It
        // must go in the end, or the rotation would leak it.
        QTRY_VERIFY(!watch);
    }

    void aPackageUpdateWaitsForTheServerToComeBack()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        const auto controller = ServerController::create(server.id);
        QSignalSpy toast(controller.get(), &ServerController::toast);
        // The fake's usual status with only the version changed, which is how the controller
        // recognises that the updated server is back. Held, it plays a server that is still
        // restarting.
        Json back = fake.status();
        back["version"] = "1.2.4";
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/status")).reply(FakeReply::json(200, back).holdHead(QStringLiteral("back")));
        // Counted before the update, because status may already have been asked for earlier; only
        // requests beyond this number belong to the wait.
        const int polls = fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size();
        QCoro::Task<> updating =
            controller->updatePackage(BundledPackage{QStringLiteral("1.2.4"), QStringLiteral("c2ln"), QByteArray("archive")});
        // The log closes when the installation's stream ends, which is earlier than the end of the
        // operation: the wait for the server comes after it.
        QTRY_VERIFY_WITH_TIMEOUT(controller->logLines().contains(QStringLiteral("✓ Done")), 10000);
        QCOMPARE(controller->logLines(), (QStringList{QStringLiteral("› Update server package to 1.2.4"),
                                                      QStringLiteral("Verified the package"), QStringLiteral("Installed 1.2.4"),
                                                      QStringLiteral("✓ Done")}));
        QCOMPARE(toasts(toast), QStringList{QStringLiteral("Server package updated to 1.2.4")});
        // Busy while the restarting server has not answered.
        QTRY_VERIFY_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size() > polls, 10000);
        // During the wait the label has no version, unlike the log's first line. The controller
        // stays busy, so no other operation can start against a restarting server.
        QCOMPARE(controller->busy(), std::optional<QString>(QStringLiteral("Update server package")));
        QVERIFY(!controller->cancellable());
        fake.http().release(QStringLiteral("back"));
        waitTask(std::move(updating));
        QCOMPARE(controller->busy(), std::nullopt);

        // A server that never reports the new version frees the controller after the wait's limit.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/status")).reply(FakeReply::never(QStringLiteral("gone")));
        // The status reply never comes, so this call returns only once the controller gives up
        // waiting by itself.
        waitTask(controller->updatePackage(BundledPackage{QStringLiteral("1.2.5"), QStringLiteral("c2ln"), QByteArray("archive")}));
        QCOMPARE(controller->busy(), std::nullopt);
        // Lets go of the reply still held, now that nobody waits for it.
        fake.http().release(QStringLiteral("gone"));
    }

    void devicesPairingCodesAndForgetting()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        const auto controller = ServerController::create(server.id);
        QSignalSpy toast(controller.get(), &ServerController::toast);
        // The code is handed back to the caller; the toast count further down shows that getting
        // it is not announced.
        const std::optional<PairingCode> code = waitTask(controller->newPairingCode());
        QVERIFY(code);
        QCOMPARE(code->code, QStringLiteral("gamma-hazel-iris-jade-koala-lemon"));
        waitTask(controller->revoke(QStringLiteral("Ann's laptop")));
        // Pairing had registered this one device, so revoking it leaves the server's list empty.
        QCOMPARE(fake.paired(), QStringList{});
        fake.http().on(QStringLiteral("DELETE"), QStringLiteral("/paired/Phone")).replyOnce(FakeReply::json(500, Json{{"error", "locked"}}));
        waitTask(controller->revoke(QStringLiteral("Phone")));
        // One toast for the success and one for the failure. The failure's wording is left open,
        // but it must not read as if the device had been revoked.
        QCOMPARE(toasts(toast).size(), 2);
        QCOMPARE(toasts(toast).first(), QStringLiteral("Revoked Ann's laptop"));
        QVERIFY(!toasts(toast).last().startsWith(QStringLiteral("Revoked")));

        // The message is the task's result. By then both halves of the pairing are gone: the row
        // from the store and the token from the keyring.
        QCOMPARE(waitTask(controller->forget(server.name)), QStringLiteral("Forgot ") + server.name);
        QCOMPARE(waitTask(m_db->run([](DbContext &ctx) { return ctx.select<Server>(QStringLiteral("SELECT * FROM servers")); })).size(), 0);
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(server.id)), std::nullopt);
    }

    void pairingStoresTheServerAndPicksAProfile()
    {
        FakeCompanionServer fake;
        reachFakeCompanion(fake.port());
        // A wrong code gives no outcome but a text to show. The right code is accepted by the same
        // server straight afterwards, so a failed attempt does not block the next one.
        const PairAttempt wrong = waitTask(pairWithServer(QStringLiteral("wrong-code"), QStringLiteral("Ann's laptop"), QStringLiteral("localhost")));
        QVERIFY(!wrong.outcome);
        QVERIFY(!wrong.failure.isEmpty());
        const PairAttempt attempt = waitTask(pairWithServer(fake.code(), QStringLiteral("Ann's laptop"), QStringLiteral("localhost")));
        QVERIFY2(attempt.outcome, qPrintable(attempt.failure));
        // No profile was active, so the first engine's becomes it.
        QCOMPARE(attempt.selectProfile, std::optional<QString>(attempt.outcome->profileIds.first()));
    }
};

QTEST_GUILESS_MAIN(TestServerController)
#include "tst_server_controller.moc"
