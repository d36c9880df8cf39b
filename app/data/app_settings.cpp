/*
 * Turns the text map of stored settings into typed values, giving a default wherever a key is
 * missing or its value is not accepted. The functions keep no state and write nothing back, so a
 * bad entry stays in the map and is replaced only in the result. Both effort readers and the
 * per-request choice accept a level only if it is in one shared list.
 */
#include "data/app_settings.h"

#include <algorithm>

namespace kv {

namespace {

// Only the exact text "0" gives false; a missing key, "" or "false" gives true.
[[nodiscard]] bool offOnlyWhenZero(const SettingsMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    return it == map.constEnd() || *it != QLatin1String("0");
}

[[nodiscard]] QString levelOr(const SettingsMap &map, const QString &key, const QString &fallback)
{
    const auto it = map.constFind(key);
    if (it != map.constEnd() && effortLevels().contains(*it))
        return *it;
    return fallback;
}

} // namespace

const QStringList &effortLevels()
{
    static const QStringList levels{QStringLiteral("none"), QStringLiteral("low"), QStringLiteral("medium"),
                                    QStringLiteral("high")};
    return levels;
}

ThemeMode themeModeFrom(const SettingsMap &map)
{
    const QString value = map.value(QStringLiteral("ui.theme"));
    if (value == QLatin1String("light"))
        return ThemeMode::Light;
    if (value == QLatin1String("dark"))
        return ThemeMode::Dark;
    return ThemeMode::System;
}

bool prepareNextFrom(const SettingsMap &map)
{
    return offOnlyWhenZero(map, QStringLiteral("context.prepareNext"));
}

bool trimStaleFrom(const SettingsMap &map)
{
    return offOnlyWhenZero(map, QStringLiteral("context.trimStale"));
}

int verbatimTurnsFrom(const SettingsMap &map)
{
    bool ok = false;
    // Parsed as 64 bits and then clamped, so "3000000000" becomes 50 and "0" becomes 1; missing,
    // non-numeric or overflowing text becomes 2.
    const qlonglong parsed = map.value(QStringLiteral("context.verbatimTurns")).trimmed().toLongLong(&ok);
    return static_cast<int>(std::clamp<qlonglong>(ok ? parsed : 2, 1, 50));
}

QString chatEffortFrom(const SettingsMap &map)
{
    return levelOr(map, QStringLiteral("thinking.chatEffort"), QStringLiteral("medium"));
}

QString agentEffortFrom(const SettingsMap &map)
{
    return levelOr(map, QStringLiteral("thinking.agentEffort"), QStringLiteral("low"));
}

QString effectiveEffort(const std::optional<QString> &conversationEffort, bool thinkingEnabled,
                        const SettingsMap &map)
{
    // A known level wins even when thinking is switched off; an unknown one counts as not set.
    if (conversationEffort && effortLevels().contains(*conversationEffort))
        return *conversationEffort;
    if (!thinkingEnabled)
        return QStringLiteral("none");
    return chatEffortFrom(map);
}

} // namespace kv
