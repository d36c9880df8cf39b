#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// The Ostrel engine's figures from its Prometheus text at "/metrics".
struct KV_APP_EXPORT ServerStats {
    std::optional<qint64> memoryCurrent;
    std::optional<qint64> memoryLimit;
    std::optional<qint64> memoryPeak;
    std::optional<QString> memoryPressure;
    std::optional<QString> thermalState;
    std::optional<qint64> cacheHits;
    std::optional<qint64> cacheReusedTokens;
    std::optional<qint64> prefillInputTokens;
    std::optional<double> prefillTokensPerSecond;
    std::optional<double> decodeTokensPerSecond;
    std::optional<qint64> requestsCompleted;
    std::optional<qint64> requestsFailed;
    std::optional<qint64> requestsCancelled;
    std::optional<qint64> schedulerQueued;
    std::optional<qint64> kvPagesActive;
    std::optional<qint64> kvPagesCache;
    std::optional<qint64> kvAllocatedBytes;
    std::optional<qint64> acceptedDraftTokens;
    std::optional<qint64> draftedTokens;

    // Never none; a value run that is no number throws FormatError.
    [[nodiscard]] static ServerStats parseOstrel(const QString &text);

    bool operator==(const ServerStats &) const = default;
};

namespace prometheus {

// The value of the first unlabelled line "name <number>"; none when there is none.
// Throws FormatError when the run of number characters is not a number.
[[nodiscard]] KV_APP_EXPORT std::optional<double> value(const QString &text, const QString &name);
// Rounded to the nearest integer, halves away from zero.
[[nodiscard]] KV_APP_EXPORT std::optional<qint64> integer(const QString &text, const QString &name);
// The word of the first line name{state="word"} 1.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> state(const QString &text, const QString &name);

} // namespace prometheus

} // namespace kv
