/*
 * Runs agents in the background: spawn stores a conversation and a run, queues the run and waits
 * for its outcome. pump takes queued runs when the pool offers a profile, first probing a profile
 * other than the requested one, and starts them without waiting; a finished run frees its slot and
 * pumps again. A run is found in m_queue while it waits and in m_tokens while it executes, which
 * is how cancel reaches it. The manager can be destroyed during any co_await, so coroutines hold a
 * QPointer and test it before using members again.
 */
#include "engine/agents/agent_manager.h"

#include "adapters/adapter_provider.h"
#include "agents/agent_settings.h"
#include "agents/spawn_agent_tool.h"
#include "core/async/completion_latch.h"
#include "core/client/connection_errors.h"
#include "core/client/model_info.h"
#include "core/formats/project_profile.h"
#include "core/providers/await_provider.h"
#include "core/state/app_providers.h"
#include "core/state/live_stream.h"
#include "core/state/model_providers.h"
#include "data/app_database.h"
#include "data/row_id.h"
#include "engine/agents/agent_runner.h"
#include "tools/state/permission_prompts.h"
#include "tools/assembly/tool_set.h"
#include "tools/db/db_connection_config.h"
#include "tools/tool_log_store.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace kv {

// Shared by the waiting spawn call and whichever path ends the run, so it can outlive the manager.
struct AgentManager::Completion {
    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    std::optional<AgentOutcome> outcome;

    void complete(AgentOutcome o)
    {
        // The first outcome wins; a later one, such as a failure after the outcome was delivered,
        // is dropped.
        if (outcome)
            return;
        // Stored before the latch is set, because the waiter reads the outcome as soon as it
        // wakes.
        outcome = std::move(o);
        latch->set();
    }
};

namespace {

// A state the model load ended in that the run cannot use.
std::runtime_error badState(const char *message) { return std::runtime_error(std::string("Bad state: ") + message); }

// The model list of a client, or none when it fails or takes longer than the limit.
struct ListRace {
    // Set by the answer, by a failure or by the timer, whichever comes first; models stays empty
    // in the last two cases.
    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    std::optional<QList<ModelInfo>> models;
};

QCoro::Task<> listInto(OpenAiClient client, std::shared_ptr<ListRace> race)
{
    try {
        auto models = co_await client.listModels();
        // An answer that arrives after the timeout is discarded, so the waiter's result cannot
        // change under it.
        if (!race->latch->isSet())
            race->models = std::move(models);
    } catch (...) {
    }
    race->latch->set();
}

// Starts the request without awaiting it and waits on the latch instead. After a timeout the
// request goes on by itself, which is why it owns its client and shares the race. A failure and a
// timeout look the same to the caller.
QCoro::Task<std::optional<QList<ModelInfo>>> listWithin(OpenAiClient client, std::chrono::milliseconds limit)
{
    auto race = std::make_shared<ListRace>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [race] { race->latch->set(); });
    timer.start(limit);
    (void)listInto(std::move(client), race);
    co_await race->latch->wait();
    co_return race->models;
}

QCoro::Task<std::shared_ptr<OpenAiClient>> clientOf(QString profileId)
{
    try {
        co_return co_await awaitProvider(clientProvider(profileId));
    } catch (...) {
        // A provider failure is turned into a null client, so callers have a single case to test.
        co_return std::shared_ptr<OpenAiClient>();
    }
}

// Project sentences for the agent's system prompt; none when anything fails.
QCoro::Task<std::optional<QString>> projectContextOf(QString folder, SettingsMap settings)
{
    try {
        const ProjectProfile profile = co_await ProjectProfile::detect(folder);
        QStringList parts{QStringLiteral("Project folder: ") + folder + QLatin1Char('.')};
        if (const auto summary = profile.summaryLine())
            parts << *summary;
        // Like a chat's prompt: with a connection for this folder the model is pointed at db_schema.
        if (const auto guidance = profile.guidanceLine(DbConnectionConfig::anyFor(settings, folder)))
            parts << *guidance;
        co_return parts.join(QLatin1Char(' '));
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace

AgentManager::AgentManager() = default;

AgentManager::~AgentManager()
{
    m_disposed = true;
}

AgentsState AgentManager::build(Ref ref)
{
    // The dispose callback can run after the manager is gone, so it must not hold a plain pointer.
    QPointer<AgentManager> self(this);
    ref.onDispose([self] {
        if (!self)
            return;
        self->cancelAll();
        self->m_disposed = true;
    });
    return AgentsState{};
}

QString AgentManager::title(const QString &task)
{
    const QString first = task.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (first.size() <= 70)
        return first;
    // A first line of 71 characters becomes 67 plus the ellipsis, 68 in all; one of 70 is kept
    // whole.
    return first.left(67) + QChar(0x2026);
}

// Prefers the first model already in memory, which spares the run a load, and otherwise takes the
// first listed. The status may be a plain string or an object with a "value": both "Loaded" and
// {"value": "loaded"} match. An object without "value" becomes JSON null, whose dump "null"
// matches nothing.
std::optional<QString> AgentManager::pickModel(const QList<ModelInfo> &models)
{
    if (models.isEmpty())
        return std::nullopt;
    for (const ModelInfo &m : models) {
        if (!m.raw.is_object() || !m.raw.contains("status"))
            continue;
        nlohmann::ordered_json status = m.raw["status"];
        if (status.is_object())
            status = status.contains("value") ? status["value"] : nlohmann::ordered_json();
        const QString text = status.is_string() ? QString::fromStdString(status.get<std::string>())
                                                : QString::fromStdString(status.dump());
        const QString lower = text.toLower();
        if (lower == QLatin1String("loaded") || lower == QLatin1String("ready"))
            return m.id;
    }
    return models.first().id;
}

void AgentManager::setLive(const AgentLiveState &live)
{
    // Works on a copy of the map and puts it in a new state, so a state handed out earlier keeps
    // its content.
    auto runs = state().runs;
    runs.insert(live.runId, live);
    setState(state().copyWith(std::move(runs)));
    Q_EMIT stateChanged(state());
}

bool AgentManager::queued(const QString &runId) const
{
    return std::any_of(m_queue.cbegin(), m_queue.cend(), [&](const Queued &q) { return q.runId == runId; });
}

// Returns when the run has ended, not when it has started. Failures and cancellation of the run
// arrive as an AgentOutcome; an exception means that the run could not be set up.
QCoro::Task<AgentOutcome> AgentManager::spawn(AgentRequest request)
{
    QPointer<AgentManager> self(this);
    auto db = databaseProvider.read();
    const AgentSettings settings = AgentSettings::fromMap(co_await db->getAllSettings());
    if (!self)
        throw std::runtime_error("the agent manager has closed");
    const QString runId = newRowId();
    const QString conversationId = newRowId();
    const QDateTime now = timing.now();
    // A request for 500 steps gets 100 and one for 0 gets 1; the settings value is held to the
    // same range.
    const int stepLimit = std::clamp(request.maxSteps.value_or(settings.maxSteps), 1, 100);
    const std::optional<QString> model = request.model ? request.model : settings.model;

    ConversationPatch conversation = ConversationPatch::insert(conversationId, request.profileId, now, now);
    conversation.title = title(request.task);
    conversation.kind = ConversationKind::Agent;
    conversation.toolsEnabled = false;
    conversation.model = model;
    // Comes before the run, whose conversation_id refers to this row.
    co_await db->insertConversation(conversation);

    AgentRunPatch run = AgentRunPatch::insert(runId, conversationId, request.task, now);
    run.parentConversationId = request.parentConversationId;
    run.parentMessageId = request.parentMessageId;
    run.toolCallId = request.toolCallId;
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const QString &t : request.tools.value_or(QStringList()))
        tools.push_back(t.toStdString());
    // An absent tool list and an empty one are both stored as "[]"; the request itself keeps the
    // difference for execute.
    run.toolsJson = QString::fromStdString(tools.dump());
    run.model = model;
    run.stepLimit = static_cast<qint64>(stepLimit);
    co_await db->insertAgentRun(run);
    // The rows above were built from locals alone, so this is the first point after the awaits
    // where the manager is needed.
    if (!self)
        throw std::runtime_error("the agent manager has closed");

    setLive(AgentLiveState{runId, AgentStatus::Queued, 0, stepLimit, QStringLiteral("Queued"), 0, 0, std::nullopt});
    auto completer = std::make_shared<Completion>();
    // The queue entry shares the completer, so whoever removes the entry takes on the duty to
    // complete it; otherwise this call would wait forever.
    m_queue.append(Queued{runId, conversationId, std::move(request), stepLimit, model, completer});
    (void)pump();
    co_await completer->latch->wait();
    co_return *completer->outcome;
}

void AgentManager::cancel(const QString &runId)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        if (m_queue[i].runId == runId) {
            // Taken out of the queue at once, before the database is written, so a pump that is
            // waiting on a probe sees that the run is gone.
            const Queued item = m_queue.takeAt(i);
            (void)finishCancelled(item, QStringLiteral("Cancelled while queued"));
            return;
        }
    }
    // A run in progress is just signalled here; it stays in m_tokens until execute ends. An
    // unknown id has no token and nothing happens.
    if (const auto token = m_tokens.value(runId))
        token->cancel();
}

void AgentManager::cancelAll()
{
    // A copy, because cancel removes entries from m_queue during the loop.
    const QList<Queued> waiting = m_queue;
    for (const Queued &q : waiting)
        cancel(q.runId);
    // Copied as well: cancelling may let a run finish and remove its token from m_tokens.
    const auto tokens = m_tokens;
    for (const auto &token : tokens)
        token->cancel();
}

QCoro::Task<> AgentManager::finishCancelled(Queued queued, QString reason)
{
    QPointer<AgentManager> self(this);
    auto db = databaseProvider.read();
    AgentRunPatch row;
    row.status = AgentStatus::Cancelled;
    row.error = std::optional<QString>(reason);
    row.finishedAt = std::optional<QDateTime>(timing.now());
    try {
        (void)co_await db->updateAgentRun(queued.runId, row);
    } catch (...) {
        // the requester still hears that the run will not happen
    }
    if (self) {
        const AgentLiveState live = state().runs.value(queued.runId);
        setLive(live.copyWith({.activity = reason, .status = AgentStatus::Cancelled}));
    }
    // Reached even when the write failed or the manager has gone, so that spawn's caller is
    // released.
    queued.completer->complete(AgentOutcome{AgentStatus::Cancelled, QStringLiteral("Agent cancelled."), {}});
}

// Matches waiting runs to free profiles. One pump works at a time: a call that comes during its
// awaits sets m_again and leaves, and the active pump then makes another pass. Without this, two
// pumps could start the same run.
QCoro::Task<> AgentManager::pump()
{
    QPointer<AgentManager> self(this);
    if (m_disposed)
        co_return;
    if (m_pumping) {
        m_again = true;
        co_return;
    }
    m_pumping = true;
    m_again = true;
    auto db = databaseProvider.read();
    std::exception_ptr failure;
    try {
        while (self && m_again) {
            // Cleared before the awaits, so a request that arrives during this pass is not lost.
            // Settings are read again in each pass, so changed limits apply to runs still waiting.
            m_again = false;
            const AgentSettings settings = AgentSettings::fromMap(co_await db->getAllSettings());
            if (!self || m_disposed)
                break;
            const QList<PoolEntry> entries = AgentPoolSettings::fromMap(co_await db->getAllSettings());
            if (!self || m_disposed)
                break;
            // The queue can change while a profile is probed, so the loop walks a copy and asks
            // queued() whether an item is still waiting.
            const QList<Queued> snapshot = m_queue;
            for (const Queued &item : snapshot) {
                while (self && queued(item.runId)) {
                    const auto profile =
                        m_pool.pick(item.request.profileId, settings.maxConcurrent, entries, timing.now());
                    // The item stays queued until a later pump, and the loop goes on, so a later
                    // item that can use another profile is not held up by it.
                    if (!profile)
                        break;
                    std::optional<Away> away;
                    // The requested profile is used without a probe; just a substitute has to
                    // prove that it answers.
                    if (*profile != item.request.profileId) {
                        away = co_await reach(*profile);
                        if (!self || m_disposed)
                            co_return;
                        if (!away) {
                            // The cooldown lets the next pick pass over this profile; without it
                            // the loop could keep probing the same dead server.
                            m_pool.coolDown(*profile, timing.now().addMSecs(timing.cooldown.count()));
                            continue;
                        }
                        if (!queued(item.runId))
                            break; // cancelled while the profile was probed
                    }
                    // There is no await between here and the start, so the run cannot be cancelled
                    // or picked twice in between. The started call is paired with finished in
                    // executeThenRelease.
                    m_queue.removeIf([&](const Queued &q) { return q.runId == item.runId; });
                    m_pool.started(*profile);
                    (void)executeThenRelease(item, *profile, away);
                    break;
                }
                if (!self)
                    co_return;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before a failure is rethrown, so one failed pass does not block later pumps.
    if (self)
        m_pumping = false;
    if (failure)
        std::rethrow_exception(failure);
}

// Gives what a run needs on a substitute server, or nothing when there is no client, the model
// list does not come within reachLimit, or something throws. The caller treats these alike.
QCoro::Task<std::optional<AgentManager::Away>> AgentManager::reach(QString profileId)
{
    try {
        const std::shared_ptr<OpenAiClient> client = co_await clientOf(profileId);
        if (!client)
            co_return std::nullopt;
        const auto models = co_await listWithin(*client, timing.reachLimit);
        if (!models)
            co_return std::nullopt;
        const std::optional<Profile> profile = co_await databaseProvider.read()->getProfile(profileId);
        Away away{*client, profile ? profile->name : profileId, std::nullopt};
        // The model asked for may not exist on this server, so the profile's default is used, then
        // the choice of pickModel; with an empty list and no default it stays unset.
        away.model = profile && profile->defaultModel ? profile->defaultModel : pickModel(*models);
        co_return away;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<> AgentManager::executeThenRelease(Queued queued, QString profileId, std::optional<Away> away)
{
    QPointer<AgentManager> self(this);
    try {
        co_await execute(queued, profileId, away);
    } catch (...) {
        // its outcome could not even be stored; the requester has heard of it
    }
    if (!self)
        co_return;
    // Reached after success and failure alike, since a slot that is not given back would lower the
    // pool's capacity for good. The pump then offers it to the next waiting run.
    m_pool.finished(profileId);
    (void)pump();
}

QCoro::Task<> AgentManager::execute(Queued queued, QString profileId, std::optional<Away> away)
{
    QPointer<AgentManager> self(this);
    auto db = databaseProvider.read();
    auto token = CancellationToken::create();
    // Done before the first await, so a run that has left the queue can already be found by
    // cancel.
    m_tokens.insert(queued.runId, token);
    const QString runId = queued.runId;
    // The runner reports through this while it works; after the manager has gone the reports are
    // dropped.
    const auto setLiveIf = [self](const AgentLiveState &live) {
        if (self)
            self->setLive(live);
    };
    const auto liveNow = [self, runId]() { return self ? self->state().runs.value(runId) : AgentLiveState{}; };
    std::exception_ptr failure;
    try {
        // On a substitute server its model replaces the requested one even if it is unset.
        const std::optional<QString> model = away ? away->model : queued.model;
        std::optional<OpenAiClient> client;
        if (away) {
            ConversationPatch moved;
            moved.profileId = profileId;
            moved.model = model;
            (void)co_await db->updateConversation(queued.conversationId, moved);
            AgentRunPatch runModel;
            runModel.model = model;
            (void)co_await db->updateAgentRun(runId, runModel);
            setLiveIf(liveNow().copyWith({.activity = QStringLiteral("Starting on ") + away->label, .server = away->label}));
            // Loading ahead shows its own activity text and turns a failed load into a failed run;
            // a run on the requested profile skips this step.
            if (away->client.type() == ServerType::llamaCpp && model) {
                setLiveIf(liveNow().copyWith({.activity = QStringLiteral("Loading the model on ") + away->label}));
                co_await ensureLoaded(profileId, *model);
            }
            client = away->client;
        } else if (const auto own = co_await clientOf(profileId)) {
            client = *own;
        }
        // Can happen just for the requested profile, as a substitute arrives with its client.
        if (!client) {
            AgentRunPatch row;
            row.status = AgentStatus::Failed;
            row.error = std::optional<QString>(QStringLiteral("No connection profile"));
            row.finishedAt = std::optional<QDateTime>(QDateTime::currentDateTime());
            (void)co_await db->updateAgentRun(runId, row);
            setLiveIf(liveNow().copyWith({.activity = QStringLiteral("No connection profile"), .status = AgentStatus::Failed}));
            queued.completer->complete(
                AgentOutcome{AgentStatus::Failed, QStringLiteral("Agent failed: no connection profile."), {}});
        } else {
            ToolSetOptions options;
            // With no list, options.only stays unset; an empty list sets it to an empty set, which
            // is a different request.
            if (queued.request.tools) {
                const QStringList &names = *queued.request.tools;
                options.only = QSet<QString>(names.cbegin(), names.cend());
            }
            options.projectRoot = queued.request.projectRoot;
            options.readOnlyProject = true;
            const ToolLogStore logs = ToolLogStore::appSupport();
            options.logRoot = co_await logs.root();
            const SettingsReader readSettings = [db] { return db->getAllSettings(); };
            auto tools = co_await buildToolRegistry(readSettings, secretStoreProvider.read(), options);
            const SettingsMap settings = co_await db->getAllSettings();
            std::optional<QString> context;
            if (queued.request.projectRoot)
                context = co_await projectContextOf(*queued.request.projectRoot, settings);
            const QString effort = AgentSettings::fromMap(settings).agentEffort;
            AgentRunner runner(db, *client, std::move(tools), permissionResolverProvider.read(),
                               queued.request.projectRoot, logs, context, setLiveIf);
            std::optional<QString> server;
            if (away)
                server = away->label;
            auto running = runner.run(token, queued.conversationId, effort, model, runId, server, queued.stepLimit,
                                      queued.request.task);
            // The runner lives in this coroutine's frame, so the run has to finish before this
            // block is left.
            const AgentOutcome outcome = co_await std::move(running);
            queued.completer->complete(outcome);
        }
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch block, and recording
        // the failure needs one.
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = exceptionMessage(failure);
        std::exception_ptr writeFailure;
        try {
            AgentRunPatch row;
            row.status = AgentStatus::Failed;
            row.error = std::optional<QString>(text);
            row.finishedAt = std::optional<QDateTime>(QDateTime::currentDateTime());
            (void)co_await db->updateAgentRun(runId, row);
        } catch (...) {
            // A failed write is held back until the live state is updated, the requester has its
            // answer and the token is removed; then it is rethrown.
            writeFailure = std::current_exception();
        }
        setLiveIf(liveNow().copyWith({.activity = text, .status = AgentStatus::Failed}));
        queued.completer->complete(AgentOutcome{AgentStatus::Failed, QStringLiteral("Agent failed: ") + text, {}});
        if (self)
            m_tokens.remove(runId);
        if (writeFailure)
            std::rethrow_exception(writeFailure);
        co_return;
    }
    if (self)
        m_tokens.remove(runId);
}

// Returns when the model can be used and throws when it cannot. A model the adapter does not list,
// or a profile without an adapter, is let through, so the run itself finds out whether the server
// accepts it.
QCoro::Task<> AgentManager::ensureLoaded(QString profileId, QString model)
{
    const Timing t = timing; // the manager may go while the model loads
    std::shared_ptr<ServerAdapter> adapter;
    adapter = co_await awaitProvider(adapterProvider(profileId));
    if (!adapter)
        co_return;
    const auto find = [model](const QList<ManagedModel> &models) -> std::optional<ManagedModel> {
        for (const ManagedModel &m : models) {
            if (m.id == model)
                return m;
        }
        return std::nullopt;
    };
    const auto first = find(co_await adapter->listModels());
    if (!first || first->status == ModelStatus::loaded || first->status == ModelStatus::sleeping)
        co_return;
    // A load already under way is just waited for, not requested again. A model that failed
    // earlier gets a new attempt.
    if (first->status != ModelStatus::loading)
        co_await adapter->load(model);
    // The limit counts from here, after the load call has returned. It is checked before each
    // sleep, so the wait can overrun: with a limit of 10 s and a poll of 3 s, the checks at 3, 6,
    // 9 and 12 s are still made, and then it gives up.
    const QDateTime deadline = t.now().addMSecs(t.loadLimit.count());
    for (;;) {
        if (t.now() >= deadline)
            throw std::runtime_error("TimeoutException: timed out waiting for the model to load");
        co_await QCoro::sleepFor(t.loadPoll);
        const auto now = find(co_await adapter->listModels());
        // Without this a model removed during the load would be polled until the deadline.
        if (!now)
            throw badState("model disappeared from the server");
        if (now->status == ModelStatus::loaded || now->status == ModelStatus::sleeping)
            co_return;
        if (now->status == ModelStatus::failed)
            throw badState("the server failed to load it");
    }
}

AgentSpawn agentManagerSpawn()
{
    // Looks up the manager at the time of the call, so the returned function holds no pointer to
    // one.
    return [](AgentRequest request) { return agentManagerProvider.notifier().spawn(std::move(request)); };
}

const NotifierProvider<AgentManager> agentManagerProvider{QStringLiteral("agentManagerProvider")};

const StreamProvider<QList<AgentRun>> agentRunsProvider{
    [](StreamRef<QList<AgentRun>> ref) {
        // Uses watch, not read, to tie this stream to the database provider it takes its rows
        // from.
        const auto db = ref.watch(databaseProvider);
        deliverLive(ref, db->watchAgentRuns());
    },
    QStringLiteral("agentRunsProvider")};

} // namespace kv
