#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// Whether the agents panel is shown; false at every start, never stored.
class KV_APP_EXPORT AgentsPanelOpen : public Notifier<bool> {
public:
    bool toggle()
    {
        setState(!state());
        return state();
    }
    void set(bool open) { setState(open); }

protected:
    bool build(Ref) override { return false; }
};

// The agent conversation the transcript rail shows; none while the rail is closed.
class KV_APP_EXPORT TranscriptState : public Notifier<std::optional<QString>> {
public:
    void show(const QString &conversationId) { setState(conversationId); }
    void close() { setState(std::nullopt); }

protected:
    std::optional<QString> build(Ref) override { return std::nullopt; }
};

extern KV_APP_EXPORT const NotifierProvider<AgentsPanelOpen> agentsPanelOpenProvider;
extern KV_APP_EXPORT const NotifierProvider<TranscriptState> transcriptStateProvider;

} // namespace kv
