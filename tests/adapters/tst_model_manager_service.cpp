// The shared poll of a profile's models: one poller per profile for all its watchers, stopped when
// the last leaves; the last list kept beside an error; no overlapping polls; running operations.
#include "adapters/model_manager.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "new_id.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QPointer>
#include <QTest>

using namespace kv;
using namespace kv::test;

class TestModelManager : public QObject {
    Q_OBJECT

    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<FakeModelServer> m_server;
    QString m_profile;

    // Counts the model list requests the server has recorded since the test began, answered or
    // not.
    int listings() const
    {
        return static_cast<int>(m_server->http().requests(QStringLiteral("GET"), QStringLiteral("/v1/models")).size());
    }
    // The spy is created here, so only polls that finish after the call count; earlier ones do not
    // shorten the wait.
    static bool waitPolls(ModelManagerPoller *p, int n)
    {
        QSignalSpy spy(p, &ModelManagerPoller::polled);
        return QTest::qWaitFor([&] { return spy.size() >= n; }, 10000);
    }

private Q_SLOTS:
    // Gives each test its own data folder, server and stored profile, so request counts start at
    // zero and no poller is shared between tests.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_server = std::make_unique<FakeModelServer>(FakeModelServer::Persona::openAi);
        m_profile = newId();
        const QDateTime now = QDateTime::currentDateTime();
        ProfilePatch p = ProfilePatch::insert(m_profile, QStringLiteral("A"), m_server->baseUrl().toString(), now, now);
        p.serverType = FakeModelServer::personaKey(FakeModelServer::Persona::openAi);
        waitTask(databaseProvider.read()->upsertProfile(p));
        // A short interval lets several polls fit in one test. It is a static setting and stays in
        // force for the tests that follow.
        ModelManagerFamily::interval = std::chrono::milliseconds(150);
    }
    void cleanup()
    {
        m_server->http().releaseAll();
        waitTask(databaseProvider.read()->drain());
        drainEvents(); // pollers handed to deleteLater go before the scope
        m_data.reset();
        m_server.reset();
    }

    void watchersShareOnePollerThatStopsWithTheLast()
    {
        ModelManagerWatch panel = modelManagerProvider(m_profile);
        ModelManagerWatch screen = modelManagerProvider(m_profile);
        QCOMPARE(panel.poller(), screen.poller());
        ModelManagerPoller *poller = panel.poller();
        QSignalSpy polls(poller, &ModelManagerPoller::polled);
        // The comparison below allows one more request than finished polls when a poll is under
        // way: four finished and a fifth waiting for its answer make five listings.
        QVERIFY(QTest::qWaitFor([&] { return polls.size() >= 4; }, 10000));
        // One model list per poll, whatever the number of watchers.
        QCOMPARE(listings(), static_cast<int>(polls.size()) + (poller->polling() ? 1 : 0));
        QVERIFY(poller->state().snapshot);
        QCOMPARE(poller->state().snapshot->models.first().id, QStringLiteral("gpt-local"));
        QCOMPARE(poller->state().snapshot->memory, std::nullopt); // a generic server reports none

        panel.reset();
        QVERIFY(waitPolls(screen.poller(), 1)); // still polling for the other one
        // The last hold goes between polls: no request is on its way when the poller stops.
        QVERIFY(QTest::qWaitFor([&] { return !screen.poller()->polling(); }, 10000));
        // A QPointer turns null when the poller is deleted, which a plain pointer could not show.
        // It has to be taken while the watch still holds the poller.
        const QPointer<ModelManagerPoller> last(screen.poller());
        screen.reset();
        // Taken right after the last watch lets go; a single request from a late tick would make
        // the later comparison fail.
        const int after = listings();
        // Once it is gone no tick can poll again.
        QTRY_VERIFY(!last);
        QCOMPARE(listings(), after);

        // A watch taken after the stop must poll again without help. The request is recorded
        // before its answer has been processed, so the snapshot needs a wait of its own.
        ModelManagerWatch again = modelManagerProvider(m_profile);
        QVERIFY(QTest::qWaitFor([&] { return listings() == after + 1; }, 10000)); // polled at once
        QVERIFY(QTest::qWaitFor([&] { return bool(again.poller()->state().snapshot); }, 10000));
    }

    void aSilentServerKeepsTheLastList()
    {
        ModelManagerWatch w = modelManagerProvider(m_profile);
        ModelManagerPoller *p = w.poller();
        QVERIFY(QTest::qWaitFor([&] { return bool(p->state().snapshot); }, 10000));
        // The first list has arrived by now, so the 503 must set the error beside the snapshot and
        // not clear it.
        m_server->http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::error(503, QStringLiteral("busy")));
        QVERIFY(QTest::qWaitFor([&] { return bool(p->state().error); }, 10000));
        QVERIFY(p->state().snapshot);
        QCOMPARE(p->state().snapshot->models.size(), 1);
        m_server->setModels(nlohmann::ordered_json::array({{{"id", "m2"}}, {{"id", "m3"}}}));
        // This reply takes over from the 503 for the same route. The next good poll has to clear
        // the error and replace the single model with two.
        m_server->http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(
            FakeReply::json(200, nlohmann::ordered_json{{"data", {{{"id", "m2"}}, {{"id", "m3"}}}}}));
        QVERIFY(QTest::qWaitFor([&] { return !p->state().error; }, 10000));
        QCOMPARE(p->state().snapshot->models.size(), 2);
    }

    void aSlowServersPollsNeverOverlap()
    {
        // Each answer is held back for 500 ms against a 150 ms interval, so about three ticks pass
        // while one request is open. The reply is set before the watch exists, which makes the
        // first poll slow as well.
        m_server->http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(
            FakeReply::json(200, nlohmann::ordered_json{{"data", {{{"id", "slow"}}}}}).delayHead(500));
        ModelManagerWatch w = modelManagerProvider(m_profile);
        ModelManagerPoller *p = w.poller();
        QSignalSpy polls(p, &ModelManagerPoller::polled);
        int overlaps = 0;
        // Context object of the connection. Declared after the counter and the spy, it is
        // destroyed before them, so the handler cannot run on dead locals.
        QObject listening;
        // With two polls finished, a third recorded request is allowed (3 is not above 2 + 1),
        // while a fourth would count as an overlap.
        connect(&m_server->http(), &FakeHttpServer::requestReceived, &listening, [&](const RecordedRequest &) {
            // Each list request may only come after every earlier one was answered.
            if (listings() > polls.size() + 1)
                ++overlaps;
        });
        QVERIFY(QTest::qWaitFor([&] { return polls.size() >= 3; }, 15000));
        QCOMPARE(overlaps, 0);
    }

    void pendingOperationsHoldTheirKey()
    {
        PendingModelOps &ops = pendingModelOpsProvider.notifier();
        auto gate = std::make_shared<bool>(false);
        // The captures live in the lambda object and not in the coroutine frame, so the lambda has
        // to stay in scope until its task has finished; the same holds for running below.
        const auto unloadAll = [gate]() -> QCoro::Task<> {
            while (!*gate)
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            throw std::runtime_error("server refused");
        };
        bool failed = false;
        const auto running = [&]() -> QCoro::Task<> {
            try {
                co_await ops.run(QStringLiteral("*"), unloadAll);
            } catch (const std::runtime_error &) {
                failed = true;
            }
        };
        // A QCoro task runs at once up to its first suspension, so the key is already in the set
        // when the next line reads it.
        auto task = running();
        QCOMPARE(pendingModelOpsProvider.read(), QSet<QString>({"*"}));
        *gate = true;
        QVERIFY(QTest::qWaitFor([&] { return failed; }, 10000));
        // The key must be released when the operation throws, not only when it succeeds.
        QVERIFY(pendingModelOpsProvider.read().isEmpty());
    }
};

// Runs the tests with an event loop but without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestModelManager)
#include "tst_model_manager_service.moc"
