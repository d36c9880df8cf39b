#pragma once
#include "kv_export.h"

#include "data/settings_map.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

enum class ThemeMode { Light, Dark, System };

// Reasoning effort levels, weakest first.
[[nodiscard]] KV_APP_EXPORT const QStringList &effortLevels();

// Readers of the application-wide settings. Each applies its default and bounds; none fails.
[[nodiscard]] KV_APP_EXPORT ThemeMode themeModeFrom(const SettingsMap &map);
[[nodiscard]] KV_APP_EXPORT bool prepareNextFrom(const SettingsMap &map);
[[nodiscard]] KV_APP_EXPORT bool trimStaleFrom(const SettingsMap &map);
[[nodiscard]] KV_APP_EXPORT int verbatimTurnsFrom(const SettingsMap &map);
[[nodiscard]] KV_APP_EXPORT QString chatEffortFrom(const SettingsMap &map);
[[nodiscard]] KV_APP_EXPORT QString agentEffortFrom(const SettingsMap &map);

// The effort of one request: the conversation's own level wins, then its thinking switch, then the setting.
[[nodiscard]] KV_APP_EXPORT QString effectiveEffort(const std::optional<QString> &conversationEffort,
                                                    bool thinkingEnabled, const SettingsMap &map);

} // namespace kv
