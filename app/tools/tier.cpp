/*
 * Turns tiers into their stored names and back, finds an action's tier in a map and builds
 * settings keys, with names and actions matched exactly, case included.
 */
#include "tools/tier.h"

namespace kv {

QString tierName(Tier tier)
{
    switch (tier) {
    case Tier::allow: return QStringLiteral("allow");
    case Tier::ask: return QStringLiteral("ask");
    case Tier::deny: return QStringLiteral("deny");
    }
    // Reached only by a value outside the three enumerators.
    return QStringLiteral("allow");
}

std::optional<Tier> tierFromName(const QString &text)
{
    if (text == QLatin1String("allow"))
        return Tier::allow;
    if (text == QLatin1String("ask"))
        return Tier::ask;
    if (text == QLatin1String("deny"))
        return Tier::deny;
    return std::nullopt;
}

Tier parseTier(const QString &text)
{
    return tierFromName(text).value_or(Tier::allow);
}

// The first match wins if an action is listed twice; absent tells "not listed" from a listed
// allow.
std::optional<Tier> tierIn(const TierMap &map, const QString &action)
{
    for (const auto &[key, tier] : map) {
        if (key == action)
            return tier;
    }
    return std::nullopt;
}

// For example, "git" with "push" gives "tools.tier.git.push", and without an action
// "tools.tier.git".
QString ToolPermissionKeys::tier(const QString &tool, const QString &action)
{
    QString key = QStringLiteral("tools.tier.") + tool;
    if (!action.isEmpty())
        key += QLatin1Char('.') + action;
    return key;
}

} // namespace kv
