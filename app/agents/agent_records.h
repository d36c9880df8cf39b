#pragma once
#include "data/vocabulary.h"
#include "kv_export.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// What to run: built by the spawn_agent tool and the new-agent dialog.
struct KV_APP_EXPORT AgentRequest {
    QString profileId;
    std::optional<QString> projectRoot;
    QString task;                      // trimmed, not empty
    std::optional<QStringList> tools;  // absent: the whole agent tool set; empty: no tools
    std::optional<int> maxSteps;       // absent: "agents.maxSteps"
    std::optional<QString> parentConversationId;
    std::optional<QString> parentMessageId;
    std::optional<QString> toolCallId;
    std::optional<QString> model;      // absent: "agents.model"

    bool operator==(const AgentRequest &) const = default;
};

// How a run ended.
struct KV_APP_EXPORT AgentOutcome {
    AgentStatus status{}; // Done, Failed or Cancelled
    QString result;
    QStringList sources;

    bool operator==(const AgentOutcome &) const = default;
};

// The live progress of one run; replaced, never changed in place.
struct KV_APP_EXPORT AgentLiveState {
    QString runId;
    AgentStatus status{};
    int step = 0;
    int stepLimit = 0;
    QString activity;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    std::optional<QString> server; // the overflow profile's label

    struct Changes {
        std::optional<QString> activity = {};
        std::optional<qint64> completionTokens = {};
        std::optional<qint64> promptTokens = {};
        std::optional<QString> server = {}; // cannot be cleared
        std::optional<AgentStatus> status = {};
        std::optional<int> step = {};
    };
    [[nodiscard]] AgentLiveState copyWith(Changes changes) const;
    [[nodiscard]] bool isActive() const;

    bool operator==(const AgentLiveState &) const = default;
};

// The agent manager's state: every run started in this process, by run id.
struct KV_APP_EXPORT AgentsState {
    QHash<QString, AgentLiveState> runs;

    [[nodiscard]] AgentsState copyWith(QHash<QString, AgentLiveState> next) const { return AgentsState{std::move(next)}; }
    // Runs running or queued.
    [[nodiscard]] int activeCount() const;

    bool operator==(const AgentsState &) const = default;
};

} // namespace kv
