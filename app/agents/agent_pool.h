#pragma once
#include "data/settings_map.h"
#include "kv_export.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace kv {

// One overflow connection profile and how many agent runs it takes at once (1..8).
struct KV_APP_EXPORT PoolEntry {
    QString profile;
    int limit = 1;

    bool operator==(const PoolEntry &) const = default;
};

// "agents.pool": a JSON array of {"profile", "limit"} objects, in overflow order.
struct KV_APP_EXPORT AgentPoolSettings {
    // Any unreadable part (text that is not JSON, a limit that is neither a number nor null) gives
    // an empty pool; duplicate and empty profiles are skipped.
    [[nodiscard]] static QList<PoolEntry> fromMap(const SettingsMap &settings);
    // Compact JSON, "profile" before "limit", each limit clamped to 1..8.
    [[nodiscard]] static QString encode(const QList<PoolEntry> &entries);
};

// Where agent runs execute: running counts per profile and the overflow profiles resting after
// they did not answer.
class KV_APP_EXPORT AgentPool {
public:
    [[nodiscard]] int running(const QString &profileId) const { return m_counts.value(profileId, 0); }
    void started(const QString &profileId) { m_counts[profileId] += 1; }
    void finished(const QString &profileId);
    void coolDown(const QString &profileId, QDateTime until) { m_cooldownUntil.insert(profileId, std::move(until)); }
    // Until when a profile that did not answer rests; none for one that never had to.
    [[nodiscard]] std::optional<QDateTime> restingUntil(const QString &profileId) const
    {
        const auto it = m_cooldownUntil.constFind(profileId);
        return it == m_cooldownUntil.constEnd() ? std::nullopt : std::optional<QDateTime>(*it);
    }

    // The own profile while it has room, else the first pool entry (not the own profile, not
    // resting) below its limit; none when all are full.
    [[nodiscard]] std::optional<QString> pick(const QString &own, int maxConcurrent, const QList<PoolEntry> &entries,
                                              const QDateTime &now);

private:
    QHash<QString, int> m_counts;
    QHash<QString, QDateTime> m_cooldownUntil;
};

} // namespace kv
