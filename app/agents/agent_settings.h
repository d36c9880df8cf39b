#pragma once
#include "data/settings_map.h"
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// The agent settings as the settings map holds them, each read with its default and range.
struct KV_APP_EXPORT AgentSettings {
    int maxConcurrent = 2;            // "agents.maxConcurrent", 1..8
    int maxSteps = 15;                // "agents.maxSteps", 1..100
    std::optional<QString> model;     // "agents.model", trimmed; empty is none
    QString agentEffort = QStringLiteral("low"); // "thinking.agentEffort": none, low, medium or high

    [[nodiscard]] static AgentSettings fromMap(const SettingsMap &settings);

    bool operator==(const AgentSettings &) const = default;
};

} // namespace kv
