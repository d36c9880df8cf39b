#pragma once
#include "agents/agent_pool.h"
#include "agents/agent_records.h"
#include "core/async/cancellation_token.h"
#include "core/client/openai_client.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

struct ModelInfo;

// The one place agents are started, queued, placed on a connection profile and cancelled. A run
// goes on its own profile while that has room ("agents.maxConcurrent"), else on the first overflow
// profile of "agents.pool" that answers and has room; runs that fit nowhere wait in order, and a
// later run whose profile has room does not wait behind them. Lives as long as the application.
class KV_APP_EXPORT AgentManager : public QObject, public Notifier<AgentsState> {
    Q_OBJECT
public:
    // Time as the manager sees it; tests move it and shorten the waits.
    struct Timing {
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
        std::chrono::milliseconds reachLimit{5000};   // an overflow profile's model list
        std::chrono::milliseconds cooldown{120000};   // an overflow profile that did not answer rests
        std::chrono::milliseconds loadPoll{2000};     // model load on a router: between listings
        std::chrono::milliseconds loadLimit{300000};  // and at most this long
    };
    Timing timing;

    AgentManager();
    ~AgentManager() override;

    // Writes the agent's conversation and run rows and queues the run; completes with the run's
    // outcome when it ends. Fails only when the settings cannot be read or the rows not written.
    [[nodiscard]] QCoro::Task<AgentOutcome> spawn(AgentRequest request);
    // A queued run leaves the queue as cancelled; a started run has its token cancelled.
    void cancel(const QString &runId);
    void cancelAll();

    // The conversation title of a task: its first line, trimmed, at most 70 characters.
    [[nodiscard]] static QString title(const QString &task);
    // The first model listed as loaded or ready, else the first listed.
    [[nodiscard]] static std::optional<QString> pickModel(const QList<ModelInfo> &models);

    [[nodiscard]] const AgentPool &pool() const { return m_pool; }
    // True while queued runs are being placed; once false, a run still queued waits for a
    // place to free up (a run ending, a new spawn) and nothing starts by itself.
    [[nodiscard]] bool placing() const { return m_pumping; }

Q_SIGNALS:
    void stateChanged(const kv::AgentsState &state);

protected:
    AgentsState build(Ref ref) override;

private:
    struct Completion;
    struct Queued {
        QString runId;
        QString conversationId;
        AgentRequest request;
        int stepLimit = 15;
        std::optional<QString> model;
        std::shared_ptr<Completion> completer;
    };
    struct Away {
        OpenAiClient client;
        QString label;
        std::optional<QString> model;
    };

    QCoro::Task<> pump();
    QCoro::Task<std::optional<Away>> reach(QString profileId);
    QCoro::Task<> executeThenRelease(Queued queued, QString profileId, std::optional<Away> away);
    QCoro::Task<> execute(Queued queued, QString profileId, std::optional<Away> away);
    QCoro::Task<> ensureLoaded(QString profileId, QString model);
    QCoro::Task<> finishCancelled(Queued queued, QString reason);
    void setLive(const AgentLiveState &live);
    [[nodiscard]] bool queued(const QString &runId) const;

    QList<Queued> m_queue;
    QHash<QString, CancellationTokenPtr> m_tokens;
    AgentPool m_pool;
    bool m_pumping = false;
    bool m_again = false;
    bool m_disposed = false;
};

// The one agent manager, kept for the process; cancels everything when disposed.
extern KV_APP_EXPORT const NotifierProvider<AgentManager> agentManagerProvider;
// The stored runs, newest first (at most 200).
extern KV_APP_EXPORT const StreamProvider<QList<AgentRun>> agentRunsProvider;

} // namespace kv
