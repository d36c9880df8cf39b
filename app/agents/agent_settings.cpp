/*
 * Reads the agent settings from their stored text, so that missing, malformed or out-of-range
 * numbers still give usable ones.
 */
#include "agents/agent_settings.h"

#include "data/app_settings.h"

#include <algorithm>

namespace kv {

namespace {

int readInt(const SettingsMap &settings, const QString &key, int fallback, int low, int high)
{
    bool ok = false;
    const auto it = settings.constFind(key);
    const qlonglong value = it == settings.cend() ? fallback : it->trimmed().toLongLong(&ok, 10);
    // ok stays false for a missing key or text that is not a whole number, which selects the
    // fallback. For "agents.maxSteps", "250" gives 100, "0" gives 1 and "abc" gives 15.
    return static_cast<int>(std::clamp<qlonglong>(ok ? value : fallback, low, high));
}

} // namespace

AgentSettings AgentSettings::fromMap(const SettingsMap &settings)
{
    AgentSettings s;
    s.maxConcurrent = readInt(settings, QStringLiteral("agents.maxConcurrent"), 2, 1, 8);
    s.maxSteps = readInt(settings, QStringLiteral("agents.maxSteps"), 15, 1, 100);
    const QString model = settings.value(QStringLiteral("agents.model")).trimmed();
    if (!model.isEmpty())
        s.model = model;
    s.agentEffort = agentEffortFrom(settings);
    return s;
}

} // namespace kv
