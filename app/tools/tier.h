#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace kv {

// How a tool call runs: at once, after the user agrees, or never. Stored by name.
enum class Tier { allow, ask, deny };

// The user's answer to one permission sheet.
enum class PermissionDecision { allow, allowForSession, deny };

[[nodiscard]] KV_APP_EXPORT QString tierName(Tier tier);
// The tier with exactly this name; allow for anything else.
[[nodiscard]] KV_APP_EXPORT Tier parseTier(const QString &text);
// The tier with exactly this name, or absent.
[[nodiscard]] KV_APP_EXPORT std::optional<Tier> tierFromName(const QString &text);

// Default tiers per action, in declaration order; "" is the tool as a whole.
using TierMap = std::vector<std::pair<QString, Tier>>;

[[nodiscard]] KV_APP_EXPORT std::optional<Tier> tierIn(const TierMap &map, const QString &action);

// Settings keys of the tiers.
struct KV_APP_EXPORT ToolPermissionKeys {
    // "tools.tier.<tool>" or "tools.tier.<tool>.<action>".
    [[nodiscard]] static QString tier(const QString &tool, const QString &action = {});
};

} // namespace kv
