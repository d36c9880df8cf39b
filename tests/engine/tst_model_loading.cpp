/*
 * Checks how a model is chosen from a server's list and how a reply waits for that model to be
 * loaded. Lists are parsed by the real parser, and loading runs through a real adapter against a
 * fake llama.cpp server. A wait lists the models first, asks for a load if the model is unloaded,
 * then polls the list until it is loaded, fails, times out or is stopped. The harness counts the
 * requests and the two callbacks, which shows the path a wait took.
 */
#include "adapters/server_adapter.h"
#include "engine/request/model_choice.h"

#include "support/fake_model_server.h"
#include "support/test_env.h"
#include "support/wait_task.h"

#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::FakeModelServer;
using kv::test::waitTask;
using Json = nlohmann::ordered_json;

namespace {

// Wraps the entries in the "data" object of a model list response, so the tests go through the
// same parsing as a server's answer.
QList<ModelInfo> models(const Json &entries)
{
    return ModelInfo::parseList(QByteArray::fromStdString(Json{{"data", entries}}.dump()));
}

// The server has to stay declared before the adapter: members are initialised in that order, and
// the adapter's client takes its address from the running server.
struct Harness {
    FakeModelServer server{FakeModelServer::Persona::llamaCpp};
    std::shared_ptr<ServerAdapter> adapter =
        ServerAdapter::forType(ServerType::llamaCpp, OpenAiClient(std::nullopt, server.baseUrl(), ServerType::llamaCpp));
    int waiting = 0;
    int done = 0;

    // The callbacks capture this harness, so it must outlive the wait. Short polls keep the tests
    // fast, and the 5 s limit is far above what a successful load needs here.
    ModelLoadWait wait(CancellationTokenPtr stop = nullptr)
    {
        ModelLoadWait w;
        w.pollInterval = std::chrono::milliseconds(20);
        w.limit = std::chrono::milliseconds(5000);
        w.stop = std::move(stop);
        w.onWaiting = [this] { ++waiting; };
        w.onDone = [this] { ++done; };
        return w;
    }
    [[nodiscard]] int requests(const char *method, const char *path) const
    {
        // The cast lets this counter stay const although the server is reached through a non-const
        // reference.
        return static_cast<int>(const_cast<FakeModelServer &>(server).http().requests(QLatin1String(method), QLatin1String(path)).size());
    }
};

} // namespace

class TestModelLoading : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void pickServerModel_data()
    {
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QString>("expected");
        // A status may be plain text or an object with a "value", and letter case does not matter,
        // so "b" is preferred over the unloaded "a" listed first.
        QTest::newRow("status object in capitals") << QByteArray(R"([{"id":"a","status":"unloaded"},{"id":"b","status":{"value":"LOADED"}}])") << "b";
        QTest::newRow("ready text") << QByteArray(R"([{"id":"a"},{"id":"b","status":"Ready"}])") << "b";
        // When no entry reports itself loaded, the first one is taken.
        QTest::newRow("no status") << QByteArray(R"([{"id":"a"},{"id":"b"}])") << "a";
        QTest::newRow("empty") << QByteArray("[]") << QString();
    }
    void pickServerModel()
    {
        QFETCH(QByteArray, entries);
        QFETCH(QString, expected);
        const auto picked = kv::pickServerModel(models(Json::parse(entries.toStdString())));
        QCOMPARE(picked.value_or(QString()), expected);
    }

    void choiceAndInformation()
    {
        const auto two = models(Json::parse(R"([{"id":"a"},{"id":"b","status":"loaded"}])"));
        // The conversation's own model wins over the default, and the server's list is consulted
        // only when both are missing.
        QCOMPARE(chooseModel(QStringLiteral("own"), QStringLiteral("default"), two), QStringLiteral("own"));
        QCOMPARE(chooseModel(std::nullopt, QStringLiteral("default"), two), QStringLiteral("default"));
        QCOMPARE(chooseModel(std::nullopt, std::nullopt, two), QStringLiteral("b"));
        // An unlisted model is still used; only a one-entry list describes it.
        QVERIFY(!modelInfoFor(QStringLiteral("zzz"), two));
        QCOMPARE(modelInfoFor(QStringLiteral("zzz"), models(Json::parse(R"([{"id":"only"}])")))->id, QStringLiteral("only"));
        QCOMPARE(modelInfoFor(QStringLiteral("a"), two)->id, QStringLiteral("a"));
    }

    void loadsAnUnloadedModelAndPolls()
    {
        Harness h;
        h.server.setPollsUntilLoaded(3);
        waitTask(ensureModelLoaded(h.adapter, QStringLiteral("gemma-3-4b"), h.wait()));
        QCOMPARE(h.requests("POST", "/models/load"), 1);
        QCOMPARE(h.requests("GET", "/models"), 4); // the first look, then three polls
        // The callback marks the start of waiting, not a poll, so three polls still give one call.
        QCOMPARE(h.waiting, 1);
        QCOMPARE(h.done, 1);
    }

    void nothingToDo_data()
    {
        QTest::addColumn<QString>("model");
        // A loaded model needs no wait, and an unlisted one is left alone, so neither callback
        // fires.
        QTest::newRow("loaded") << "qwen3-8b";
        QTest::newRow("not listed") << "elsewhere";
    }
    void nothingToDo()
    {
        QFETCH(QString, model);
        Harness h;
        waitTask(ensureModelLoaded(h.adapter, model, h.wait()));
        QCOMPARE(h.requests("POST", "/models/load"), 0);
        QCOMPARE(h.waiting, 0);
        QCOMPARE(h.done, 0);
    }

    void aLoadingModelIsOnlyWaitedFor()
    {
        Harness h;
        h.server.setRouterModels(Json::array({{{"id", "m"}, {"status", {{"value", "loading"}}}}}));
        int polls = 0;
        h.server.http().on(QStringLiteral("GET"), QStringLiteral("/models")).handle([&polls](const auto &) {
            // The first look counts as well: two listings say "loading" and the third says
            // "loaded", which gives 3 in total.
            const char *status = ++polls >= 3 ? "loaded" : "loading";
            return kv::test::FakeReply::json(200, Json{{"data", Json::array({{{"id", "m"}, {"status", {{"value", status}}}}})}});
        });
        waitTask(ensureModelLoaded(h.adapter, QStringLiteral("m"), h.wait()));
        QCOMPARE(h.requests("POST", "/models/load"), 0);
        QCOMPARE(polls, 3);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("message");
        QTest::newRow("failed") << "failed" << "the server failed to load it";
        QTest::newRow("vanished") << "vanished" << "model disappeared from the server";
        QTest::newRow("timeout") << "loading" << "timed out waiting for the model to load";
        QTest::newRow("refused") << "refused" << "no room";
    }
    void failures()
    {
        QFETCH(QString, script);
        QFETCH(QString, message);
        Harness h;
        h.server.setRouterModels(Json::array({{{"id", "m"}, {"status", {{"value", "unloaded"}}}}}));
        int listings = 0;
        h.server.http().on(QStringLiteral("GET"), QStringLiteral("/models")).handle([&](const auto &) {
            Json data = Json::array({{{"id", "m"}, {"status", {{"value", "unloaded"}}}}});
            // The first listing says "unloaded", so a load is requested; the script takes effect
            // from the second listing on.
            if (++listings > 1) {
                if (script == QLatin1String("vanished"))
                    data = Json::array();
                else if (script == QLatin1String("failed"))
                    data[0]["status"] = {{"value", "unloaded"}, {"failed", true}};
                else
                    data[0]["status"]["value"] = "loading";
            }
            return kv::test::FakeReply::json(200, Json{{"data", data}});
        });
        // The load request itself is refused here, so the wait ends whatever later listings would
        // say.
        if (script == QLatin1String("refused"))
            h.server.failLoads(QStringLiteral("no room"));
        auto wait = h.wait();
        // Shortened for the timeout row: with a poll every 20 ms, about seven fit into 150 ms
        // before the wait gives up.
        wait.limit = std::chrono::milliseconds(150);
        try {
            waitTask(ensureModelLoaded(h.adapter, QStringLiteral("m"), wait));
            QFAIL("no failure");
        } catch (...) {
            // Passing the current exception lets one handler cover all four failures, whatever
            // type they throw.
            const QString text = loadFailureText(QStringLiteral("m"), std::current_exception());
            QVERIFY2(text.startsWith(QStringLiteral("Could not load m: ")) && text.contains(message), qPrintable(text));
        }
        QCOMPARE(h.waiting, 1);
        // onDone also runs when the load fails, so whatever onWaiting began is ended on this path
        // too.
        QCOMPARE(h.done, 1);
    }

    void stopEndsTheWait()
    {
        Harness h;
        h.server.setPollsUntilLoaded(1000000);
        auto token = CancellationToken::create();
        auto wait = h.wait(token);
        // Stop comes after 100 ms, long before the first poll is due, so the single listing below
        // proves that the pause itself was interrupted.
        wait.pollInterval = std::chrono::milliseconds(2000);
        // The timer fires because waitTask keeps the event loop running; the token is captured by
        // value and stays alive until then.
        QTimer::singleShot(100, [token] { token->cancel(); });
        QVERIFY_THROWS_EXCEPTION(LoadStoppedException,
                                 waitTask(ensureModelLoaded(h.adapter, QStringLiteral("gemma-3-4b"), wait)));
        QCOMPARE(h.requests("GET", "/models"), 1); // ended inside the first 2 s wait
        QCOMPARE(h.done, 1);
    }
};

QTEST_GUILESS_MAIN(TestModelLoading)
#include "tst_model_loading.moc"
