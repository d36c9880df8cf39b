/*
 * Gives the agent tests a complete setting to run in: a database, two fake model servers with a
 * profile each, and a clock the test moves by hand. A test scripts the replies of a server, spawns
 * a run by its task text and gets a PendingOutcome that fills in while the event loop turns. The
 * same task text then finds the stored row or the live state of the run, so tasks within one test
 * should differ. Replies can be held open by key, which lets a test freeze a run in the middle of
 * a request and look around.
 */
#pragma once
// Agents end to end: a private data folder with a real store, the real providers, and two model
// servers: A, the runs' own profile (OpenAI-compatible), and B, an overflow llama.cpp router.
#include "core/providers/providers.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "engine/agents/agent_manager.h"
#include "new_id.h"
#include "tools/tool.h"
#include "wait_task.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace kv::test {

// A tool with a real contract and a known answer: "found <q>", with the "url" argument as source.
class ProbeTool : public Tool {
public:
    QString name() const override { return QStringLiteral("probe"); }
    QString description() const override { return QStringLiteral("Looks something up."); }
    ToolArgs parameters() const override
    {
        return {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}, {"url", {{"type", "string"}}}}}};
    }
    // A missing "q" reads as empty text and gives "found ", while a missing "url" leaves the
    // sources empty. A "url" that is not a string makes get throw.
    QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext) override
    {
        ToolResult r;
        r.content = QStringLiteral("found ") + QString::fromStdString(arguments.value("q", std::string()));
        if (arguments.contains("url"))
            r.sources << QString::fromStdString(arguments["url"].get<std::string>());
        co_return r;
    }
};

// An outcome that arrives later.
struct PendingOutcome {
    std::optional<AgentOutcome> outcome;
    std::exception_ptr failure;
    // Set last, after outcome or failure, so whoever sees true can read the other two.
    bool done = false;
};

// Both parameters are taken by value, so the coroutine frame owns the task and a share of the
// result. The caller may drop the returned task, and even its own pointer, while the run is still
// going.
inline QCoro::Task<> collect(QCoro::Task<AgentOutcome> task, std::shared_ptr<PendingOutcome> into)
{
    try {
        into->outcome = co_await task;
    } catch (...) {
        // Nobody awaits this coroutine, so an exception is stored for the test to rethrow later.
        into->failure = std::current_exception();
    }
    into->done = true;
}

class AgentFixture : public DataFolder {
public:
    using Json = nlohmann::ordered_json;

    AgentFixture() : a(FakeModelServer::Persona::openAi), b(FakeModelServer::Persona::llamaCpp)
    {
        profileA = addProfile(QStringLiteral("Server A"), a);
        profileB = addProfile(QStringLiteral("Router B"), b);
        // The clock stands still from here until a test assigns to now, which makes times derived
        // from it exactly comparable.
        now = QDateTime::currentDateTime();
        AgentManager &m = manager();
        // The lambda reads the member on each call, so a later change to now reaches the manager
        // without setting the hook again.
        m.timing.now = [this] { return now; };
        // A short pause between polls keeps the tests that sit through several model listings
        // quick.
        m.timing.loadPoll = std::chrono::milliseconds(20);
    }

    ~AgentFixture()
    {
        // Held replies are let go on both servers before close(), while the servers still exist:
        // members are destroyed only after this body has run.
        a.http().releaseAll();
        b.http().releaseAll();
        close();
    }

    QString addProfile(const QString &name, FakeModelServer &server)
    {
        const QString id = newId();
        const QDateTime at = QDateTime::currentDateTime();
        ProfilePatch p = ProfilePatch::insert(id, name, server.baseUrl().toString(), at, at);
        p.serverType = FakeModelServer::personaKey(server.persona());
        waitTask(db()->upsertProfile(p));
        return id;
    }

    void setDefaultModel(const QString &profileId, const QString &model)
    {
        // The profile must already exist, because the optional is dereferenced unchecked.
        const Profile p = *waitTask(db()->getProfile(profileId));
        waitTask(db()->upsertProfile(p.copyWith(std::optional<QString>(model)).toPatch()));
    }

    [[nodiscard]] AgentManager &manager() { return agentManagerProvider.notifier(); }
    void setSetting(const QString &key, const QString &value) { waitTask(db()->setSetting(key, value)); }

    std::shared_ptr<PendingOutcome> spawn(AgentRequest request)
    {
        // QCoro tasks start at once, so collect runs up to its first suspension before this
        // returns. Dropping the task does not stop it.
        auto pending = std::make_shared<PendingOutcome>();
        (void)collect(manager().spawn(std::move(request)), pending);
        return pending;
    }
    // The default is an empty list, meaning a run without tools. Pass std::nullopt to get the
    // agent's whole set.
    std::shared_ptr<PendingOutcome> spawn(const QString &task, std::optional<QStringList> tools = QStringList())
    {
        AgentRequest r;
        r.profileId = profileA;
        r.task = task;
        r.tools = std::move(tools);
        return spawn(r);
    }

    [[nodiscard]] QList<AgentRun> runs()
    {
        return waitTask(db()->run([](DbContext &ctx) {
            // The rowid settles ties between runs created at the same instant, which keeps
            // insertion order.
            return ctx.select<AgentRun>(QStringLiteral("SELECT * FROM agent_runs ORDER BY created_at, rowid"));
        }));
    }
    [[nodiscard]] AgentRun run(const QString &task)
    {
        for (const AgentRun &r : runs())
            if (r.task == task)
                return r;
        // An unknown task gives an empty record, not a failure, so live() below then yields a
        // default state too.
        return {};
    }
    [[nodiscard]] AgentLiveState live(const QString &task) { return manager().state().runs.value(run(task).id); }
    [[nodiscard]] QList<Message> messages(const QString &conversationId)
    {
        return waitTask(db()->getMessages(conversationId));
    }
    [[nodiscard]] QList<AgentStep> steps(const QString &runId)
    {
        return waitTask(db()->run([runId](DbContext &ctx) {
            // "index" is quoted because it is a keyword in SQL.
            return ctx.select<AgentStep>(QStringLiteral("SELECT * FROM agent_steps WHERE run_id = ? ORDER BY \"index\""),
                                         {runId});
        }));
    }

    // A chat reply that stays open until release(key).
    static FakeReply heldReply(const QString &key)
    {
        // The chunk before the hold means the run has already received some text when it comes to
        // a halt.
        return FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("working"))).hold(key);
    }
    static FakeReply textReply(const QString &text, int prompt = 12, int completion = 5)
    {
        // A complete answer in three parts: the text, an empty delta with the finish reason
        // "stop", and the token counts.
        return FakeModelServer::stream({FakeModelServer::contentChunk(text),
                                        FakeModelServer::deltaChunk(Json::object(), "stop"),
                                        FakeModelServer::usageChunk(prompt, completion)});
    }

    FakeModelServer a;
    FakeModelServer b;
    QString profileA;
    QString profileB;
    QDateTime now;
};

} // namespace kv::test
