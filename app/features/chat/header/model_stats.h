#pragma once
#include "adapters/server_stats.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "kv_export.h"

#include <QList>
#include <QString>

#include <optional>

namespace kv {

// One computed set of figures for the statistics dialog.
struct KV_APP_EXPORT ModelStatsSnapshot {
    QString model;
    std::optional<qint64> contextWindow;
    int replies = 0;
    std::optional<double> averageSpeed;        // tokens per second
    std::optional<double> averageFirstTokenMs;
    std::optional<double> averageDurationMs;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    qint64 thinkingTokens = 0;
    std::optional<ServerStats> server;
    std::optional<QString> serverNotice; // why there are no server figures

    // The reply figures of stored assistant messages: means over the messages that carry a value.
    [[nodiscard]] static ModelStatsSnapshot fromReplies(QString model, std::optional<qint64> contextWindow,
                                                        const QList<Message> &replies);

    bool operator==(const ModelStatsSnapshot &) const = default;
};

// The key of modelStatsProvider for a profile and the chat's model (none: the server's default).
[[nodiscard]] KV_APP_EXPORT QString modelStatsKey(const QString &profileId, const std::optional<QString> &model);

// The figures of one (profile, model): the server's model list, the profile's replies of the last
// 7 days and the server adapter's metrics. Computed again when the model list changes.
extern KV_APP_EXPORT const FutureProviderFamily<ModelStatsSnapshot> modelStatsProvider;

} // namespace kv
