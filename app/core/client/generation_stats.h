#pragma once
#include "kv_export.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kv {

struct ChatTimings;
struct ChatUsage;

// Speed and timing of one finished model call, as stored with the assistant's message.
struct KV_APP_EXPORT GenerationStats {
    std::optional<double> tokensPerSecond;
    std::optional<int> timeToFirstTokenMs;
    int durationMs = 0;

    // Prefers what the server reported over the application's own clock.
    [[nodiscard]] static GenerationStats compute(const QDateTime &finishedAt, const std::optional<QDateTime> &firstTokenAt,
                                                 const QDateTime &startedAt, const std::optional<ChatTimings> &timings,
                                                 const std::optional<ChatUsage> &usage);
    // A running tokens-per-second estimate while text streams in (four characters per token).
    [[nodiscard]] static std::optional<double> estimate(qint64 characters, const std::optional<QDateTime> &firstTokenAt,
                                                        const QDateTime &now = QDateTime::currentDateTimeUtc());

    friend bool operator==(const GenerationStats &, const GenerationStats &) = default;
};

// 999, 1.2k, 12k, 1.23M
[[nodiscard]] KV_APP_EXPORT QString formatTokens(qint64 n);
// 1023 B, 1.0 KB, 5120.0 MB (units of 1024; MB is the largest)
[[nodiscard]] KV_APP_EXPORT QString formatBytes(qint64 n);

} // namespace kv
