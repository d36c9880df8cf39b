/*
 * Works out the speed and the time to first token of a finished model call, estimates the speed
 * while text still streams, and shortens token and byte counts for display, all without shared
 * state.
 */
#include "core/client/generation_stats.h"

#include "core/client/chat_delta.h"

#include <cmath>

namespace kv {

GenerationStats GenerationStats::compute(const QDateTime &finishedAt, const std::optional<QDateTime> &firstTokenAt,
                                         const QDateTime &startedAt, const std::optional<ChatTimings> &timings,
                                         const std::optional<ChatUsage> &usage)
{
    GenerationStats stats;
    stats.durationMs = int(startedAt.msecsTo(finishedAt));

    // The speed stays unset when neither source can give one. By the clock, 120 tokens with the
    // first token at 2 s and the end at 6 s give 120 / 4 = 30 per second; the wait before the
    // first token is left out.
    if (timings && timings->predictedPerSecond) {
        stats.tokensPerSecond = *timings->predictedPerSecond;
    } else if (usage && firstTokenAt) {
        const qint64 generatingMs = firstTokenAt->msecsTo(finishedAt);
        // A reply that arrives whole within one millisecond gives 0 here, which must not become
        // the divisor.
        if (generatingMs > 0 && usage->completionTokens > 0)
            stats.tokensPerSecond = double(usage->completionTokens) / (double(generatingMs) / 1000.0);
    }

    if (timings && timings->promptMs)
        stats.timeToFirstTokenMs = int(std::llround(*timings->promptMs));
    else if (firstTokenAt)
        stats.timeToFirstTokenMs = int(startedAt.msecsTo(*firstTokenAt));
    return stats;
}

std::optional<double> GenerationStats::estimate(qint64 characters, const std::optional<QDateTime> &firstTokenAt,
                                                const QDateTime &now)
{
    if (!firstTokenAt || characters == 0)
        return std::nullopt;
    const double seconds = double(firstTokenAt->msecsTo(now)) / 1000.0;
    // So short a span would make the figure jump wildly, and a clock set back gives a negative
    // one. After 2 s, 400 characters give 400 / 4 / 2 = 50.
    if (seconds < 0.5)
        return std::nullopt;
    return double(characters) / 4.0 / seconds;
}

QString formatTokens(qint64 n)
{
    if (n < 1000)
        return QString::number(n);
    if (n < 10000)
        return QString::number(double(n) / 1000.0, 'f', 1) + QLatin1Char('k');
    if (n >= 1000000)
        return QString::number(double(n) / 1000000.0, 'f', 2) + QLatin1Char('M');
    return QString::number(std::llround(double(n) / 1000.0)) + QLatin1Char('k');
}

QString formatBytes(qint64 n)
{
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n >= 1048576)
        return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

} // namespace kv
