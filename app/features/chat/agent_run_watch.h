#pragma once
#include "core/providers/providers.h"
#include "data/live_query.h"
#include "data/records.h"
#include "kv_export.h"

#include <QObject>
#include <QString>

#include <optional>

namespace kv {

// The id of the conversation that started the agent run owning a conversation; none when no run
// among the newest names it. Read once per key.
extern KV_APP_EXPORT const FutureProviderFamily<std::optional<QString>> parentConversationProvider;

// Whether a conversation's agent run is running now, kept live from the store's agent runs.
// An agent's calls run while its run does; the chat engine knows nothing of them.
class KV_APP_EXPORT AgentRunWatch : public QObject {
    Q_OBJECT
public:
    explicit AgentRunWatch(QString conversationId, QObject *parent = nullptr);

    [[nodiscard]] bool running() const { return m_running; }

Q_SIGNALS:
    // Each time the runs were read again, also when nothing changed for this conversation.
    void updated();

private:
    void runsChanged();

    QString m_conversationId;
    LiveQueryPtr<QList<AgentRun>> m_runs;
    bool m_running = false;
};

} // namespace kv
