// Placement of agent runs: the own profile's limit, the overflow router B, its probe and cooldown,
// model loading there, cancellation and vanished profiles; titles and step limits.
#include "agent_fixture.h"

#include "core/client/model_info.h"
#include "temp_dir.h"

#include <QFile>

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

// The tests steer runs from outside: held chat replies keep places occupied, and recorded HTTP
// requests show how far a run has come. Waiting for a request or a status, not for a fixed time,
// is what makes the order of events certain before the next step. Server A is filled first
// wherever a run is meant to queue or go over to B.
class TestAgentManager : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentFixture> f;

    static AgentOutcome outcomeOf(const std::shared_ptr<PendingOutcome> &p)
    {
        // qWaitFor keeps the event loop turning, without which the run could not progress.
        if (!QTest::qWaitFor([p] { return p->done; }, 20000))
            qFatal("the run did not end");
        // An exception from the run surfaces in the test that asked for the outcome; only after
        // this check is the optional known to be filled.
        if (p->failure)
            std::rethrow_exception(p->failure);
        return *p->outcome;
    }
    bool waitStatus(const QString &task, AgentStatus status)
    {
        // The state is looked up afresh on each try, so this may be called before the run has a
        // row or a live entry.
        return QTest::qWaitFor([&] { return f->live(task).status == status; }, 10000);
    }
    // Fills A's two places with held runs "a1", "a2".
    void fillA()
    {
        // Each reply has its own key, so a test can end a1 and leave a2 holding its place.
        f->a.replyChat(AgentFixture::heldReply(QStringLiteral("a1")));
        f->a.replyChat(AgentFixture::heldReply(QStringLiteral("a2")));
        f->spawn(QStringLiteral("a1"));
        // The second run is spawned only once the first has sent its request; otherwise the two
        // could arrive in either order and key a1 might belong to run a2.
        QVERIFY(QTest::qWaitFor([this] { return f->a.chatRequests().size() == 1; }, 10000));
        f->spawn(QStringLiteral("a2"));
        QVERIFY(QTest::qWaitFor([this] { return f->a.chatRequests().size() == 2; }, 10000));
    }
    void poolB(int limit = 1)
    {
        // An entry naming the own profile comes first and is never used.
        f->setSetting(QStringLiteral("agents.pool"),
                      AgentPoolSettings::encode({{f->profileA, 8}, {f->profileB, limit}}));
    }
    // Waits until the manager's placing pass is over; a run still queued then stays queued
    // until a place frees up.
    bool placed()
    {
        return QTest::qWaitFor([this] { return !f->manager().placing(); }, 10000);
    }
    // Counts GET requests for one exact path. "/v1/models" shows the probes of a server, while
    // "/models" shows the router listings used when loading a model.
    int listings(FakeModelServer &s, const char *path = "/v1/models")
    {
        return static_cast<int>(s.http().requests(QStringLiteral("GET"), QString::fromLatin1(path)).size());
    }

private Q_SLOTS:
    // Qt Test calls init and cleanup around each test function and each data row, so no run,
    // setting or recorded request carries over.
    void init() { f = std::make_unique<AgentFixture>(); }
    void cleanup() { f.reset(); }

    void thirdRunQueuesUntilOneEnds()
    {
        fillA();
        // Set before the spawn, so the reply is ready whenever a3 gets its place.
        f->a.setChatReply(AgentFixture::heldReply(QStringLiteral("a3")));
        auto third = f->spawn(QStringLiteral("a3"));
        QVERIFY(waitStatus(QStringLiteral("a3"), AgentStatus::Queued));
        QCOMPARE(f->live(QStringLiteral("a3")).activity, QStringLiteral("Queued"));
        // Two running and one queued: the count includes runs that wait.
        QCOMPARE(f->manager().state().activeCount(), 3);
        // Nothing starts while A is full: the placing pass ends with a3 still queued.
        QVERIFY(placed());
        QCOMPARE(f->live(QStringLiteral("a3")).status, AgentStatus::Queued);
        QCOMPARE(f->a.chatRequests().size(), 2);
        // Only a1 ends here. One freed place is enough for a3, and a2 goes on holding the other.
        f->a.http().release(QStringLiteral("a1"));
        QVERIFY(waitStatus(QStringLiteral("a3"), AgentStatus::Running));
        QVERIFY(QTest::qWaitFor([this] { return f->a.chatRequests().size() == 3; }, 10000));
        QCOMPARE(f->run(QStringLiteral("a1")).status, AgentStatus::Done);
        // a3 is held as well, so its outcome can arrive only after this release.
        f->a.http().releaseAll();
        QCOMPARE(outcomeOf(third).status, AgentStatus::Done);
    }

    void overflowGoesToBAndAFourthWaits()
    {
        // The pool is set before A fills up, so the first run that finds A full can already go to
        // B.
        poolB();
        fillA();
        f->b.setChatReply(AgentFixture::heldReply(QStringLiteral("b")));
        f->spawn(QStringLiteral("b1"));
        QVERIFY(QTest::qWaitFor([this] { return f->b.chatRequests().size() == 1; }, 10000));
        const AgentLiveState live = f->live(QStringLiteral("b1"));
        QCOMPARE(live.server, QStringLiteral("Router B"));
        QCOMPARE(live.status, AgentStatus::Running);
        const AgentRun run = f->run(QStringLiteral("b1"));
        QCOMPARE(run.model, QStringLiteral("qwen3-8b")); // the router's first model
        const auto conversation = waitTask(f->db()->getConversation(run.conversationId));
        // The request named A's profile, but the stored conversation belongs to the server that
        // really took the run.
        QCOMPARE(conversation->profileId, f->profileB);
        QCOMPARE(str(f->b.chatRequests().first().json()["model"]), QStringLiteral("qwen3-8b"));

        f->spawn(QStringLiteral("b2"));
        QVERIFY(waitStatus(QStringLiteral("b2"), AgentStatus::Queued));
        // The placing pass ends with b2 still queued: neither A nor B took it.
        QVERIFY(placed());
        QCOMPARE(f->live(QStringLiteral("b2")).status, AgentStatus::Queued);
        QCOMPARE(f->b.chatRequests().size(), 1);
        // Still only a1 and a2: the overflow run sent nothing to A on its way to B.
        QCOMPARE(f->a.chatRequests().size(), 2);
    }

    void startingOnBIsReported()
    {
        poolB();
        fillA();
        QStringList activities;
        // The connection lives as long as this object. It is declared after the list, so it is
        // destroyed first and the lambda can never write to a list that is gone.
        QObject listening;
        connect(&f->manager(), &AgentManager::stateChanged, &listening, [&](const AgentsState &s) {
            // Runs without a server name are passed over and each text is kept once, in order of
            // appearance, so first() is the earliest activity shown together with a server.
            for (const AgentLiveState &l : s.runs)
                if (l.server && !activities.contains(l.activity))
                    activities << l.activity;
        });
        f->b.setChatReply(AgentFixture::heldReply(QStringLiteral("b")));
        f->spawn(QStringLiteral("b1"));
        QVERIFY(QTest::qWaitFor([this] { return f->b.chatRequests().size() == 1; }, 10000));
        QCOMPARE(activities.first(), QStringLiteral("Starting on Router B"));
    }

    void silentBRestsFor120Seconds()
    {
        poolB();
        // The probe of a server that never answers would otherwise last for the normal limit; 200
        // ms keeps the test short.
        f->manager().timing.reachLimit = std::chrono::milliseconds(200);
        f->b.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::never(QStringLiteral("m")));
        fillA();
        f->spawn(QStringLiteral("q1"));
        // One listing proves that q1 really led to a probe, so its queued status below is not just
        // the state before placing.
        QVERIFY(QTest::qWaitFor([this] { return listings(f->b) == 1; }, 10000));
        QVERIFY(waitStatus(QStringLiteral("q1"), AgentStatus::Queued));
        // The probe gave up: B rests for two minutes from the manager's now.
        QTRY_COMPARE_WITH_TIMEOUT(f->manager().pool().restingUntil(f->profileB), std::optional(f->now.addSecs(120)), 10000);
        QVERIFY(placed());
        f->spawn(QStringLiteral("q2"));
        QVERIFY(waitStatus(QStringLiteral("q2"), AgentStatus::Queued));
        // The pass that placed nothing for q2 asked B nothing: a probe is awaited inside it.
        QVERIFY(placed());
        QCOMPARE(f->live(QStringLiteral("q2")).status, AgentStatus::Queued);
        // Still the single listing from q1. Had the rest period been ignored, q2 would have caused
        // a second.
        QCOMPARE(listings(f->b), 1);
        // One second past the 120, so the rest is over. The fixture's clock moves only by this
        // assignment, so no real waiting is needed.
        f->now = f->now.addSecs(121);
        f->spawn(QStringLiteral("q3"));
        QVERIFY(QTest::qWaitFor([this] { return listings(f->b) == 2; }, 10000));
        // B is asked again but still gives no answer, so q1 is no better off than before.
        QCOMPARE(f->live(QStringLiteral("q1")).status, AgentStatus::Queued);
    }

    void routerLoadsTheModelOnce_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("loads");
        // The second column is the number of load requests expected: a model that is already
        // loading must be waited for, not asked for again.
        QTest::newRow("unloaded: one load") << "unloaded" << 1;
        QTest::newRow("already loading: none") << "loading" << 0;
    }
    void routerLoadsTheModelOnce()
    {
        QFETCH(QString, status);
        QFETCH(int, loads);
        poolB();
        // The default is the model that is not loaded, although the router has another one ready.
        // This forces the run through the loading path.
        f->setDefaultModel(f->profileB, QStringLiteral("gemma-3-4b"));
        f->b.setRouterModels(Json::array({{{"id", "qwen3-8b"}, {"status", {{"value", "loaded"}}}},
                                          {{"id", "gemma-3-4b"}, {"status", {{"value", status.toStdString()}}}}}));
        f->b.setPollsUntilLoaded(2);
        if (status == QLatin1String("loading")) {
            // A load someone else started: it turns loaded after a few listings.
            int left = 3;
            f->b.http().on(QStringLiteral("GET"), QStringLiteral("/models")).handle([&left](const RecordedRequest &) {
                const char *state = --left > 0 ? "loading" : "loaded";
                return FakeReply::json(200, Json{{"data", Json::array({{{"id", "gemma-3-4b"}, {"status", {{"value", state}}}}})}});
            });
        }
        fillA();
        auto pending = f->spawn(QStringLiteral("load"));
        QVERIFY(QTest::qWaitFor([this] { return f->b.chatRequests().size() == 1; }, 10000));
        // Checked once the chat request has arrived, when loading is over, so the count is final.
        QCOMPARE(f->b.http().requests(QStringLiteral("POST"), QStringLiteral("/models/load")).size(), loads);
        QVERIFY(listings(f->b, "/models") >= 3); // listed, then polled until loaded
        QCOMPARE(str(f->b.chatRequests().first().json()["model"]), QStringLiteral("gemma-3-4b"));
        QCOMPARE(outcomeOf(pending).status, AgentStatus::Done);
    }

    void modelVanishingWhileLoadingFailsTheRun()
    {
        poolB();
        f->setDefaultModel(f->profileB, QStringLiteral("gemma-3-4b"));
        // Once asked to load, the router no longer lists the model.
        FakeHttpServer &http = f->b.http();
        http.on(QStringLiteral("GET"), QStringLiteral("/models")).handle([&http](const RecordedRequest &) {
            Json data = Json::array({{{"id", "qwen3-8b"}, {"status", {{"value", "loaded"}}}}});
            // The handler decides by the recorded requests: until a load has been posted both
            // models are listed, afterwards only qwen3-8b. The model is therefore there when
            // chosen and gone at the first poll.
            if (http.requests(QStringLiteral("POST"), QStringLiteral("/models/load")).isEmpty())
                data.push_back({{"id", "gemma-3-4b"}, {"status", {{"value", "unloaded"}}}});
            return FakeReply::json(200, Json{{"data", data}});
        });
        fillA();
        const AgentOutcome out = outcomeOf(f->spawn(QStringLiteral("gone")));
        QCOMPARE(out.status, AgentStatus::Failed);
        // The outcome puts "Agent failed: " before the error, while the stored run and the live
        // activity carry the bare error text.
        QCOMPARE(out.result, QStringLiteral("Agent failed: Bad state: model disappeared from the server"));
        QCOMPARE(f->run(QStringLiteral("gone")).error, QStringLiteral("Bad state: model disappeared from the server"));
        QCOMPARE(f->live(QStringLiteral("gone")).activity, QStringLiteral("Bad state: model disappeared from the server"));
        QCOMPARE(f->b.chatRequests().size(), 0);
    }

    void cancelDuringLoadEndsBeforeTheFirstStep()
    {
        poolB();
        f->setDefaultModel(f->profileB, QStringLiteral("gemma-3-4b"));
        // Several polls leave a wide enough gap for the cancel to land while the model is still
        // loading.
        f->b.setPollsUntilLoaded(6);
        fillA();
        auto pending = f->spawn(QStringLiteral("loading"));
        // Once the load request is recorded the run is past placement, so the cancel cannot hit it
        // while it is queued.
        QVERIFY(QTest::qWaitFor(
            [this] { return f->b.http().requests(QStringLiteral("POST"), QStringLiteral("/models/load")).size() == 1; }, 10000));
        f->manager().cancel(f->run(QStringLiteral("loading")).id);
        QVERIFY(!pending->done); // the load runs on
        const AgentOutcome out = outcomeOf(pending);
        QCOMPARE(out.status, AgentStatus::Cancelled);
        QCOMPARE(f->run(QStringLiteral("loading")).status, AgentStatus::Cancelled);
        QCOMPARE(f->run(QStringLiteral("loading")).error, QStringLiteral("Cancelled"));
        // The cancel takes effect between loading and the first step, so the model is never asked
        // anything.
        QCOMPARE(f->b.chatRequests().size(), 0);
        // The polling went on to its end after the cancel, as the loading itself is not broken
        // off.
        QVERIFY(listings(f->b, "/models") >= 6);
    }

    void cancellingAQueuedRun()
    {
        fillA();
        auto queued = f->spawn(QStringLiteral("q"));
        QVERIFY(waitStatus(QStringLiteral("q"), AgentStatus::Queued));
        f->manager().cancel(f->run(QStringLiteral("q")).id);
        // A queued run has no request to interrupt, yet its waiting caller still gets an outcome,
        // even though both places of A stay occupied.
        const AgentOutcome out = outcomeOf(queued);
        QCOMPARE(out.status, AgentStatus::Cancelled);
        QCOMPARE(out.result, QStringLiteral("Agent cancelled."));
        const AgentRun run = f->run(QStringLiteral("q"));
        QCOMPARE(run.status, AgentStatus::Cancelled);
        // The wording differs from the plain "Cancelled" of a run that had already left the queue.
        QCOMPARE(run.error, QStringLiteral("Cancelled while queued"));
        QCOMPARE(f->live(QStringLiteral("q")).activity, QStringLiteral("Cancelled while queued"));
    }

    void queuedRunOfADeletedProfileFails()
    {
        // With one place, a single held run is enough to make the second one queue.
        f->setSetting(QStringLiteral("agents.maxConcurrent"), QStringLiteral("1"));
        FakeModelServer c(FakeModelServer::Persona::openAi);
        const QString profileC = f->addProfile(QStringLiteral("C"), c);
        c.setChatReply(AgentFixture::heldReply(QStringLiteral("c")));
        AgentRequest r;
        r.profileId = profileC;
        r.task = QStringLiteral("first");
        r.tools = QStringList();
        f->spawn(r);
        QVERIFY(QTest::qWaitFor([&] { return c.chatRequests().size() == 1; }, 10000));
        // The request is reused: spawn takes it by value, so changing the task does not touch the
        // first run.
        r.task = QStringLiteral("second");
        auto second = f->spawn(r);
        QVERIFY(waitStatus(QStringLiteral("second"), AgentStatus::Queued));
        // The profile goes before the first run is released. The freed place then brings up a
        // queued run whose profile can no longer be found.
        waitTask(f->db()->deleteProfile(profileC));
        c.http().releaseAll();
        const AgentOutcome out = outcomeOf(second);
        // The caller and the database get different wordings here, so both are checked.
        QCOMPARE(out.result, QStringLiteral("Agent failed: no connection profile."));
        QCOMPARE(f->run(QStringLiteral("second")).error, QStringLiteral("No connection profile"));
    }

    void titles_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("title");
        // Only the first line counts, and the spaces around it are dropped.
        QTest::newRow("first line, trimmed") << "  Compare A and B  \nthen more" << "Compare A and B";
        QTest::newRow("70 stays") << QString(70, QLatin1Char('x')) << QString(70, QLatin1Char('x'));
        // The cut keeps 67 characters and adds one ellipsis character, so 71 letters become a
        // title of 68, not 70.
        QTest::newRow("71 is cut") << QString(71, QLatin1Char('x')) << QString(67, QLatin1Char('x')) + QChar(0x2026);
    }
    void titles()
    {
        QFETCH(QString, task);
        QFETCH(QString, title);
        QCOMPARE(AgentManager::title(task), title);
    }

    void modelChoiceOnAnOverflowServer_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("chosen");
        // "-" stands for no choice at all, see value_or below.
        QTest::newRow("empty") << "[]" << "-";
        // A status may be an object with a value or a plain text, and case is ignored. In this row
        // and the next the second model wins because it is marked loaded or ready.
        QTest::newRow("loaded object status") << R"([{"id":"a","status":{"value":"unloaded"}},{"id":"b","status":{"value":"Loaded"}}])" << "b";
        QTest::newRow("ready text status") << R"([{"id":"a"},{"id":"b","status":"READY"}])" << "b";
        // "loading" does not count as loaded, so the choice falls back to the head of the list.
        QTest::newRow("none loaded: the first") << R"([{"id":"a","status":"loading"},{"id":"b"}])" << "a";
    }
    void modelChoiceOnAnOverflowServer()
    {
        QFETCH(QString, list);
        QFETCH(QString, chosen);
        QList<ModelInfo> models;
        // The whole entry is handed over as the last member, since the status is read from the raw
        // JSON.
        for (const Json &entry : Json::parse(list.toStdString()))
            models << ModelInfo{QString::fromStdString(entry["id"].get<std::string>()), std::nullopt, std::nullopt, entry};
        QCOMPARE(AgentManager::pickModel(models).value_or(QStringLiteral("-")), chosen);
    }

    void stepLimitsAndToolLists()
    {
        struct Case {
            const char *task;
            std::optional<int> maxSteps;
            std::optional<QStringList> tools;
            qint64 limit;
            const char *toolsJson;
        };
        // The limit is kept within 1 to 100: 0 becomes 1 and 500 becomes 100, while no value gives
        // the default of 15. A missing tool list is stored as "[]", just like an empty one.
        const Case cases[] = {{"zero", 0, QStringList(), 1, "[]"},
                              {"many", 500, QStringList({"web_search", "fetch_url"}), 100, R"(["web_search","fetch_url"])"},
                              {"none", std::nullopt, std::nullopt, 15, "[]"}};
        QList<std::shared_ptr<PendingOutcome>> all;
        for (const Case &c : cases) {
            AgentRequest r;
            r.profileId = f->profileA;
            r.task = QString::fromLatin1(c.task);
            r.maxSteps = c.maxSteps;
            r.tools = c.tools;
            // All three are spawned before any is awaited; with two places on A, a run that finds
            // them taken simply waits its turn.
            all << f->spawn(r);
        }
        for (const auto &p : all)
            QCOMPARE(outcomeOf(p).status, AgentStatus::Done);
        for (const Case &c : cases) {
            const AgentRun run = f->run(QString::fromLatin1(c.task));
            QCOMPARE(run.stepLimit, c.limit);
            QCOMPARE(run.toolsJson, QString::fromLatin1(c.toolsJson));
            const auto conversation = waitTask(f->db()->getConversation(run.conversationId));
            QCOMPARE(conversation->kind, ConversationKind::Agent);
            // The flag is off even for the run that was given two tools; an agent's tools are
            // recorded in the run, not in its conversation.
            QCOMPARE(conversation->toolsEnabled, false);
        }
        // An empty list sends no tools; no list sends the agent's whole set.
        const auto toolsOf = [this](const QString &task) {
            const QString conversation = f->run(task).conversationId;
            for (const RecordedRequest &req : f->a.chatRequests()) {
                const Json body = req.json();
                // The system prompt is message 0, so the task is message 1. A body without a
                // "tools" key counts as 0.
                if (str(body["messages"][1]["content"]) == task)
                    return body.contains("tools") ? body["tools"].size() : size_t(0);
            }
            Q_UNUSED(conversation);
            return size_t(999);
        };
        QCOMPARE(toolsOf(QStringLiteral("zero")), size_t(0));
        QVERIFY(toolsOf(QStringLiteral("none")) > 2);
    }

    // The project context points the agent at db_schema only when a connection applies to its folder.
    void projectContextFollowsTheConnections()
    {
        TempDir project;
        // A migrations folder and an .env naming mysql make the folder look like a project with a
        // database, so only the configured connection differs between the two prompts.
        QVERIFY(QDir(project.path()).mkpath(QStringLiteral("database/migrations")));
        QFile env(project.filePath(QStringLiteral(".env")));
        QVERIFY(env.open(QIODevice::WriteOnly));
        env.write("DB_CONNECTION=mysql\n");
        env.close();
        const auto systemPromptOf = [this, &project](const QString &task) {
            AgentRequest r;
            r.profileId = f->profileA;
            r.task = task;
            r.tools = QStringList();
            r.projectRoot = project.path();
            // The count before the spawn is the index of the run's first request, whose message 0
            // is the system prompt.
            const int before = int(f->a.chatRequests().size());
            (void)outcomeOf(f->spawn(r));
            const auto body = Json::parse(f->a.chatRequests().at(before).body.toStdString());
            return QString::fromStdString(body["messages"][0]["content"].get<std::string>());
        };
        QVERIFY(systemPromptOf(QStringLiteral("none")).contains(QStringLiteral("no database connection is configured")));

        // The connection applies because its projectPath is the very folder that the runs get as
        // projectRoot.
        f->setSetting(QStringLiteral("db.connections"),
                      QStringLiteral(R"([{"id":"c1","name":"app","driver":"mysql","projectPath":"%1"}])")
                          .arg(project.path()));
        const QString prompt = systemPromptOf(QStringLiteral("configured"));
        QVERIFY(prompt.contains(QStringLiteral("then confirm with db_schema and query with db_query")));
        QVERIFY(!prompt.contains(QStringLiteral("no database connection is configured")));
    }

private:
    static QString str(const Json &v)
    {
        // Anything but a string is dumped as JSON, so a missing model shows up as "null" in the
        // comparison instead of throwing.
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    }
};

QTEST_GUILESS_MAIN(TestAgentManager)
#include "tst_agent_manager_service.moc"
