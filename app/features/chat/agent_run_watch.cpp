/*
 * Answers two questions from the database's watched agent runs: which conversation started the run
 * behind a conversation, looked up once, and whether that run is running, followed as the query
 * delivers. Both go by the first run in the list that names the conversation.
 */
#include "features/chat/agent_run_watch.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

#include <QCoro/QCoroSignal>

namespace kv {

const FutureProviderFamily<std::optional<QString>> parentConversationProvider{
    [](Ref ref, QString conversationId) -> QCoro::Task<std::optional<QString>> {
        const auto db = ref.read(databaseProvider);
        const auto runs = db->watchAgentRuns();
        // Before the first delivery, a list not read yet would pass for one without a matching
        // run.
        while (runs->deliveries() == 0)
            co_await qCoro(runs.get(), &LiveQueryBase::updated);
        if (runs->hasError())
            std::rethrow_exception(runs->error());
        for (const AgentRun &run : runs->value().value_or(QList<AgentRun>())) {
            if (run.conversationId == conversationId)
                co_return run.parentConversationId;
        }
        co_return std::nullopt;
    },
    QStringLiteral("parentConversationProvider")};

AgentRunWatch::AgentRunWatch(QString conversationId, QObject *parent)
    : QObject(parent)
    , m_conversationId(std::move(conversationId))
    , m_runs(databaseProvider.read()->watchAgentRuns())
{
    connect(m_runs.get(), &LiveQueryBase::updated, this, &AgentRunWatch::runsChanged);
}

void AgentRunWatch::runsChanged()
{
    // Stays false when no run names the conversation or the query has no value.
    bool running = false;
    for (const AgentRun &run : m_runs->value().value_or(QList<AgentRun>())) {
        if (run.conversationId == m_conversationId) {
            running = run.status == AgentStatus::Running;
            break;
        }
    }
    m_running = running;
    Q_EMIT updated();
}

} // namespace kv
