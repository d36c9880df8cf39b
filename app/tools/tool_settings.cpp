/*
 * Turns the string settings map into typed limits one key at a time, so a missing or unusable
 * entry affects only its own field.
 */
#include "tools/tool_settings.h"

#include <algorithm>

namespace kv {

namespace {

// The fallback comes back unclamped, so it must lie within lo..hi. For tools.maxSteps, "5000"
// gives 1000, "0" gives 1 and "abc" gives 100.
int clampedInt(const QMap<QString, QString> &settings, const char *key, int fallback, int lo, int hi)
{
    const auto it = settings.constFind(QLatin1String(key));
    if (it == settings.constEnd())
        return fallback;
    bool ok = false;
    // Parsed as 64 bits, so "3000000000" is clamped to hi instead of failing as too big for an
    // int.
    const qlonglong value = it->toLongLong(&ok);
    if (!ok)
        return fallback;
    return static_cast<int>(std::clamp<qlonglong>(value, lo, hi));
}

} // namespace

ToolSettings ToolSettings::fromMap(const QMap<QString, QString> &settings)
{
    ToolSettings s;
    if (const auto it = settings.constFind(QStringLiteral("search.provider")); it != settings.constEnd())
        s.searchProvider = *it;
    s.searxngBaseUrl = settings.value(QStringLiteral("search.searxng.baseUrl"));
    s.fetchMaxTokens = clampedInt(settings, "tools.fetchMaxTokens", 6000, 500, 50000);
    s.maxSteps = clampedInt(settings, "tools.maxSteps", 100, 1, 1000);
    s.approval = settings.value(QStringLiteral("tools.approval")) == QLatin1String("auto") ? QStringLiteral("auto")
                                                                                          : QStringLiteral("manual");
    s.trimCap = clampedInt(settings, "tools.trimCap", 8000, 1000, 100000);
    return s;
}

} // namespace kv
