/*
 * Turns the stored pool setting into a checked list and back, and chooses the profile for the next
 * run. pick reserves no place: the counts it compares change through started and finished, so a
 * caller pairs those two around each run. coolDown puts a profile to rest, and pick drops that
 * rest once its time has come.
 */
#include "agents/agent_pool.h"

#include <nlohmann/json.hpp>

#include <QSet>

#include <algorithm>
#include <cmath>

namespace kv {

QList<PoolEntry> AgentPoolSettings::fromMap(const SettingsMap &settings)
{
    using Json = nlohmann::ordered_json;
    const QString text = settings.value(QStringLiteral("agents.pool"), QStringLiteral("[]"));
    QList<PoolEntry> out;
    try {
        const Json doc = Json::parse(text.toStdString());
        if (!doc.is_array())
            return {};
        QSet<QString> seen;
        for (const Json &item : doc) {
            if (!item.is_object())
                continue;
            const auto profile = item.find("profile");
            if (profile == item.end() || !profile->is_string())
                continue;
            const QString id = QString::fromStdString(profile->get<std::string>());
            // Checked before the limit is read, so the first entry for a profile wins and a later
            // duplicate's limit is never looked at.
            if (id.isEmpty() || seen.contains(id))
                continue;
            double limit = 1;
            const auto l = item.find("limit");
            if (l != item.end() && !l->is_null()) {
                if (!l->is_number())
                    return {};
                // The fraction is cut off here and the clamp below still works on the double, so a
                // huge value cannot overflow the int: 2.9 gives 2, 0 gives 1, 50 gives 8.
                limit = std::trunc(l->get<double>());
            }
            seen.insert(id);
            out.append(PoolEntry{id, static_cast<int>(std::clamp(limit, 1.0, 8.0))});
        }
    } catch (const std::exception &) {
        return {};
    }
    return out;
}

QString AgentPoolSettings::encode(const QList<PoolEntry> &entries)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const PoolEntry &e : entries)
        array.push_back({{"profile", e.profile.toStdString()}, {"limit", std::clamp(e.limit, 1, 8)}});
    return QString::fromStdString(array.dump());
}

void AgentPool::finished(const QString &profileId)
{
    const int count = m_counts.value(profileId, 0);
    // The last run removes the key, and an unmatched call leaves the count at 0 instead of below
    // it.
    if (count <= 1)
        m_counts.remove(profileId);
    else
        m_counts.insert(profileId, count - 1);
}

std::optional<QString> AgentPool::pick(const QString &own, int maxConcurrent, const QList<PoolEntry> &entries,
                                       const QDateTime &now)
{
    if (running(own) < maxConcurrent)
        return own;
    for (const PoolEntry &entry : entries) {
        if (entry.profile == own)
            continue;
        const auto rest = m_cooldownUntil.constFind(entry.profile);
        if (rest != m_cooldownUntil.cend()) {
            // A rest ends at its exact time: now equal to it already counts as over.
            if (now < *rest)
                continue;
            m_cooldownUntil.erase(rest);
        }
        if (running(entry.profile) < entry.limit)
            return entry.profile;
    }
    return std::nullopt;
}

} // namespace kv
