/*
 * Pulls single figures out of Prometheus text by metric name and gathers them into one record.
 * Each lookup builds its own pattern and searches the text from the start, so line order matters
 * just where a name repeats: the first match wins. A metric that is absent leaves its field empty,
 * while a malformed number throws and ends the whole parse.
 */
#include "adapters/server_stats.h"
#include "core/client/wire_json.h"

#include <QRegularExpression>

#include <cmath>

namespace kv {

namespace prometheus {

// The ^ with the multiline option ties the name to a line start, so "# TYPE" lines and longer
// names with the same ending do not match; a labelled line fails because a space or tab must
// follow the name.
std::optional<double> value(const QString &text, const QString &name)
{
    // [ \t]+ rather than \s+: \s would run on across a line break.
    const QRegularExpression re(QLatin1Char('^') + QRegularExpression::escape(name) + QStringLiteral("[ \\t]+([0-9.eE+-]+)"),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    // The pattern admits runs that are no number: "1.5e+3" gives 1500, while "1-2" matches but
    // fails here and throws.
    const double v = m.captured(1).toDouble(&ok);
    if (!ok)
        throw FormatError(QStringLiteral("Invalid number \"%1\" for %2").arg(m.captured(1), name).toStdString());
    return v;
}

std::optional<qint64> integer(const QString &text, const QString &name)
{
    const std::optional<double> v = value(text, name);
    if (!v)
        return std::nullopt;
    // Figures in exponent form work too: 1.7e+10 becomes 17000000000.
    return qint64(std::llround(*v));
}

std::optional<QString> state(const QString &text, const QString &name)
{
    // Lines whose value is 0 are passed over: with "normal" at 0 and "high" at 1, the result is
    // "high". The state must be the sole label and in lowercase letters.
    const QRegularExpression re(QLatin1Char('^') + QRegularExpression::escape(name)
                                    + QStringLiteral("\\{state=\"([a-z]+)\"\\}[ \\t]+1"),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

} // namespace prometheus

ServerStats ServerStats::parseOstrel(const QString &text)
{
    using namespace prometheus;
    ServerStats s;
    s.memoryCurrent = integer(text, QStringLiteral("ostrel_memory_current_bytes"));
    s.memoryLimit = integer(text, QStringLiteral("ostrel_memory_limit_bytes"));
    s.memoryPeak = integer(text, QStringLiteral("ostrel_memory_peak_bytes"));
    s.memoryPressure = state(text, QStringLiteral("ostrel_memory_pressure"));
    s.thermalState = state(text, QStringLiteral("ostrel_thermal_state"));
    s.cacheHits = integer(text, QStringLiteral("ostrel_cache_hits_total"));
    s.cacheReusedTokens = integer(text, QStringLiteral("ostrel_cache_reused_tokens_total"));
    s.prefillInputTokens = integer(text, QStringLiteral("ostrel_prefill_input_tokens_total"));
    s.prefillTokensPerSecond = value(text, QStringLiteral("ostrel_prefill_tokens_per_second"));
    s.decodeTokensPerSecond = value(text, QStringLiteral("ostrel_decode_tokens_per_second"));
    s.requestsCompleted = integer(text, QStringLiteral("ostrel_requests_completed_total"));
    s.requestsFailed = integer(text, QStringLiteral("ostrel_requests_failed_total"));
    s.requestsCancelled = integer(text, QStringLiteral("ostrel_requests_cancelled_total"));
    s.schedulerQueued = integer(text, QStringLiteral("ostrel_scheduler_queued"));
    s.kvPagesActive = integer(text, QStringLiteral("ostrel_kv_pages_active"));
    s.kvPagesCache = integer(text, QStringLiteral("ostrel_kv_pages_cache"));
    s.kvAllocatedBytes = integer(text, QStringLiteral("ostrel_kv_allocated_bytes"));
    s.acceptedDraftTokens = integer(text, QStringLiteral("ostrel_accepted_draft_tokens_total"));
    s.draftedTokens = integer(text, QStringLiteral("ostrel_drafted_tokens_total"));
    return s;
}

} // namespace kv
