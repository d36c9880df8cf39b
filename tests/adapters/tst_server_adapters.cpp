/*
 * Checks how the server adapters turn each server's replies into models, memory and statistics,
 * and how they report refusals. Each test starts its own fake server with a persona, builds an
 * adapter for a matching or a generic type and waits for its tasks. Results are compared with
 * fixed values, and often the recorded requests are compared too. Since those records grow with
 * each call, the order of calls and checks within a test matters.
 */
#include "adapters/server_adapter.h"
#include "core/client/connection_errors.h"
#include "fake_model_server.h"
#include "wait_for.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Persona = FakeModelServer::Persona;
using Json = nlohmann::ordered_json;

namespace {

// The type goes to both the client and the factory, so the two cannot disagree.
std::shared_ptr<ServerAdapter> adapterFor(FakeModelServer &server, ServerType type)
{
    return ServerAdapter::forType(type, OpenAiClient(std::nullopt, server.baseUrl(), type));
}

// Runs the task and returns the message of the expected exception type. An exception of another
// type is not caught here, and a task that succeeds gives a marker text that matches none of the
// expected messages.
template <typename E>
QString failureOf(QCoro::Task<> task)
{
    try {
        kv::test::waitFor(std::move(task));
    } catch (const E &e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class TestServerAdapters : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void routerListing()
    {
        FakeModelServer server(Persona::llamaCpp);
        // Six entries go in and five models come out: the bare number 7 is not an object and is
        // passed over without spoiling the rest.
        server.setRouterModels(Json::array({
            {{"id", "a"}, {"status", {{"value", "loading"}}}},
            {{"id", "b"}, {"status", {{"value", "loaded"}, {"failed", true}}}},
            {{"name", "c"}},
            {{"id", "d"}, {"status", {{"value", "paused"}}}, {"meta", {{"n_ctx", 0}, {"n_ctx_train", 32768}, {"n_params", 7241732096LL}, {"size", 4.5e9}}}},
            {{"id", "e"}, {"status", {{"value", "sleeping"}}}, {"architecture", {{"input_modalities", {"text", "image"}}}}},
            7,
        }));
        const QList<ManagedModel> models = kv::test::waitFor(adapterFor(server, ServerType::llamaCpp)->listModels());
        QCOMPARE(models.size(), 5);
        QCOMPARE(models[0].status, ModelStatus::loading);
        // The failed flag outweighs the status value, which still says "loaded".
        QCOMPARE(models[1].status, ModelStatus::failed);
        // Without an id the name serves as one, and without a status the model counts as loaded.
        QCOMPARE(models[2].id, QStringLiteral("c"));
        QCOMPARE(models[2].status, ModelStatus::loaded);
        QCOMPARE(models[3].status, ModelStatus::unknown);
        // A context size of 0 counts as not given, so the training size 32768 is used.
        QCOMPARE(models[3].contextLength, 32768);
        // 7241732096 parameters are 7.24 billion, shown with one decimal as 7.2B.
        QCOMPARE(models[3].details, QStringLiteral("7.2B params"));
        QCOMPARE(models[3].sizeBytes, 4500000000LL);
        QCOMPARE(models[4].inputModalities, (QStringList{"text", "image"}));
        QCOMPARE(modelStatusLabel(models[4].status), QStringLiteral("Sleeping"));
    }

    void routerLoadsAndPolls()
    {
        FakeModelServer server(Persona::llamaCpp);
        // The second listing after a load is the first to report the model as loaded.
        server.setPollsUntilLoaded(2);
        const auto adapter = adapterFor(server, ServerType::llamaCpp);
        kv::test::waitFor(adapter->load(QStringLiteral("gemma-3-4b")));
        // Has to be checked before statusOf runs, because a listing would become the last request.
        QCOMPARE(server.http().lastRequest().body, QByteArray(R"({"model":"gemma-3-4b"})"));
        // Each call sends a new listing and so moves the fake server's loading on by one step; an
        // extra call would break the sequence expected below.
        const auto statusOf = [&] {
            for (const ManagedModel &m : kv::test::waitFor(adapter->listModels())) {
                if (m.id == QLatin1String("gemma-3-4b"))
                    return m.status;
            }
            return ModelStatus::unknown;
        };
        QCOMPARE(statusOf(), ModelStatus::loading);
        QCOMPARE(statusOf(), ModelStatus::loaded);
        kv::test::waitFor(adapter->unload(QStringLiteral("gemma-3-4b")));
        QCOMPARE(statusOf(), ModelStatus::unloaded);
    }

    void routerRefusals()
    {
        FakeModelServer server(Persona::llamaCpp);
        const auto adapter = adapterFor(server, ServerType::llamaCpp);
        // Three sources of the message follow: the server's own reason, a fixed sentence when that
        // reason is empty, and the status, host and body when the route itself fails.
        QCOMPARE(failureOf<ConnectionException>(adapter->load(QStringLiteral("missing"))), QStringLiteral("model not found: missing"));
        server.failLoads(QString());
        QCOMPARE(failureOf<ConnectionException>(adapter->load(QStringLiteral("qwen3-8b"))), QStringLiteral("Server refused the request."));
        server.http().on(QStringLiteral("POST"), QStringLiteral("/models/load")).reply(FakeReply::error(503, QStringLiteral("busy")));
        QCOMPARE(failureOf<ConnectionException>(adapter->load(QStringLiteral("qwen3-8b"))), QStringLiteral("HTTP 503 from 127.0.0.1: busy"));
    }

    void ollamaMerge()
    {
        FakeModelServer server(Persona::ollama);
        // The first array lists the installed models and the second the running ones; b is in both
        // with different sizes, a only in the first and c only in the second.
        server.setOllamaModels(
            Json::array({{{"name", "a"}, {"size", 100}, {"details", {{"parameter_size", "3B"}, {"quantization_level", ""}}}},
                         {{"model", "b"}, {"size", 200}, {"details", {{"parameter_size", "8B"}, {"quantization_level", "Q4"}}}}}),
            Json::array({{{"name", "c"}, {"size", 900}},
                         {{"name", "b"}, {"size", 300}, {"size_vram", 250}, {"details", {{"parameter_size", "8B"}}}}}));
        const QList<ManagedModel> models = kv::test::waitFor(adapterFor(server, ServerType::ollama)->listModels());
        QCOMPARE(models.size(), 3);
        // An installed model that is not running carries no size, so the 100 is dropped, and the
        // empty quantization adds nothing to the details.
        QCOMPARE(models[0], (ManagedModel{"a", ModelStatus::unloaded, std::nullopt, std::nullopt, QStringLiteral("3B"), {}}));
        // The running entry wins: size_vram 250 is preferred to its size 300 and to the installed
        // 200, and the details lack Q4 because that entry does not give it.
        QCOMPARE(models[1], (ManagedModel{"b", ModelStatus::loaded, 250, std::nullopt, QStringLiteral("8B"), {}}));
        // A model that is only running is added after the installed ones; without size_vram its
        // size 900 is used.
        QCOMPARE(models[2], (ManagedModel{"c", ModelStatus::loaded, 900, std::nullopt, std::nullopt, {}}));
        QCOMPARE(server.http().requests().size(), 2);
        QCOMPARE(server.http().requests()[0].path, QStringLiteral("/api/tags"));
    }

    void ollamaLoadAndUnload()
    {
        FakeModelServer server(Persona::ollama);
        const auto adapter = adapterFor(server, ServerType::ollama);
        kv::test::waitFor(adapter->load(QStringLiteral("qwen3:8b")));
        // A chat without messages makes Ollama load the model and generate nothing; the same
        // request with keep_alive 0 unloads it. The comparison is byte for byte, so the order of
        // the keys counts.
        QCOMPARE(server.http().lastRequest().body, QByteArray(R"({"model":"qwen3:8b","messages":[]})"));
        kv::test::waitFor(adapter->unload(QStringLiteral("qwen3:8b")));
        QCOMPARE(server.http().lastRequest().body, QByteArray(R"({"model":"qwen3:8b","messages":[],"keep_alive":0})"));
    }

    void fixedFailures()
    {
        FakeModelServer server(Persona::openAi);
        const auto generic = adapterFor(server, ServerType::auto_);
        QCOMPARE(failureOf<UnsupportedOperationException>(generic->load(QStringLiteral("m"))),
                 QStringLiteral("This server cannot load models on demand."));
        QCOMPARE(failureOf<UnsupportedOperationException>(generic->unload(QStringLiteral("m"))),
                 QStringLiteral("This server cannot unload models."));
        const auto ostrel = adapterFor(server, ServerType::ostrel);
        QCOMPARE(failureOf<UnsupportedOperationException>(ostrel->load(QStringLiteral("m"))),
                 QStringLiteral("Ostrel keeps one resident model; load it on the server."));
        QCOMPARE(failureOf<UnsupportedOperationException>(ostrel->unload(QStringLiteral("m"))),
                 QStringLiteral("Ostrel does not unload its resident model."));
        // The four refusals must come from the adapters alone, without a request. This stands
        // before the listing below, which does contact the server.
        QCOMPARE(server.http().requestCount(), 0);
        QVERIFY(!kv::test::waitFor(generic->memory()));
        const QList<ManagedModel> models = kv::test::waitFor(generic->listModels());
        QCOMPARE(models, (QList<ManagedModel>{{"gpt-local", ModelStatus::loaded, std::nullopt, std::nullopt, std::nullopt, {}}}));
    }

    void ostrelResidentModel()
    {
        FakeModelServer server(Persona::ostrel);
        const auto adapter = adapterFor(server, ServerType::ostrel);
        QList<ManagedModel> models = kv::test::waitFor(adapter->listModels());
        QCOMPARE(models.size(), 1);
        // With a single model listed, the resident memory can be assigned to it, so this equals
        // the first figure of the memory result below.
        QCOMPARE(models[0].sizeBytes, 1500000000LL);
        QCOMPARE(models[0].details, QStringLiteral("resident"));
        QCOMPARE(models[0].contextLength, 32768);
        QCOMPARE(kv::test::waitFor(adapter->memory()), (ServerMemory{1500000000LL, 64000000000LL, 2000000000LL}));
        const std::optional<ServerStats> stats = kv::test::waitFor(adapter->stats());
        QVERIFY(stats);
        QCOMPARE(stats->memoryPressure, QStringLiteral("normal"));
        QCOMPARE(stats->decodeTokensPerSecond, 41.5);

        // With two models listed it is unclear which one the memory belongs to, so neither gets a
        // size.
        server.setModels(Json::array({{{"id", "a"}}, {{"id", "b"}}}));
        models = kv::test::waitFor(adapter->listModels());
        QVERIFY(!models[0].sizeBytes && !models[1].sizeBytes);

        server.setMetrics("nothing");
        // A failing metrics route must give no value for memory and statistics instead of an
        // exception.
        server.http().on(QStringLiteral("GET"), QStringLiteral("/metrics")).reply(FakeReply::bytes(500, ""));
        QVERIFY(!kv::test::waitFor(adapter->memory()));
        QVERIFY(!kv::test::waitFor(adapter->stats()));
    }
};

QTEST_GUILESS_MAIN(TestServerAdapters)
#include "tst_server_adapters.moc"
