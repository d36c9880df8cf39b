/*
 * Turns server status records and raw numbers into the short texts of the server panel.
 * engineState, engineDetail and serverFacts each read one status record, and serverFacts calls
 * formatUptime and formatServerBytes for its parts. No function keeps state, and an absent
 * optional value leaves its text out instead of showing a placeholder.
 */
#include "features/server/server_format.h"

#include <QStringList>

#include <cmath>

namespace kv {

QString formatUptime(std::optional<qint64> seconds)
{
    if (!seconds)
        return {};
    // A negative count is treated as zero. Integer division drops the remainder and at most two
    // units are shown: 90000 s is one day with 3600 s left, so "1d 1h".
    const qint64 s = std::max<qint64>(0, *seconds);
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral("m");
    if (s < 86400)
        return QString::number(s / 3600) + QStringLiteral("h ") + QString::number(s % 3600 / 60) + QStringLiteral("m");
    return QString::number(s / 86400) + QStringLiteral("d ") + QString::number(s % 86400 / 3600) + QStringLiteral("h");
}

QString formatServerBytes(qint64 bytes)
{
    if (bytes < 1)
        return QStringLiteral("0 B");
    static const QStringList units{QStringLiteral("B"), QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB"),
                                   QStringLiteral("TB")};
    double v = static_cast<double>(bytes);
    int unit = 0;
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    // Rounding comes after the unit is chosen: 1536 bytes is 1.5 in KB and prints as "2 KB".
    if (unit < 2)
        return QString::number(static_cast<qint64>(std::round(v))) + QLatin1Char(' ') + units.at(unit);
    // one decimal, halves away from zero (QString::number would round half to even)
    const double tenths = std::round(v * 10) / 10;
    return QString::number(tenths, 'f', 1) + QLatin1Char(' ') + units.at(unit);
}

QString formatGb(qint64 mb)
{
    const double g = double(mb) / 1024.0;
    // Only an exact multiple of 1024 loses its decimal: 49152 gives "48 GB", while 49153 gives
    // "48.0 GB".
    if (g == std::floor(g))
        return QString::number(static_cast<qint64>(g)) + QStringLiteral(" GB");
    return QString::number(std::round(g * 10) / 10, 'f', 1) + QStringLiteral(" GB");
}

EngineState engineState(const ServerEngineStatus &e)
{
    if (!e.installed)
        return {QStringLiteral("not installed"), EngineState::Tone::fainter};
    if (e.running && e.healthy)
        return {QStringLiteral("running"), EngineState::Tone::success};
    if (!e.running)
        return {QStringLiteral("stopped"), EngineState::Tone::faint};
    // Only an engine that runs without being healthy gets here, which depends on the order of the
    // checks above.
    return {QStringLiteral("starting (") + e.detail + QStringLiteral(")"), EngineState::Tone::warning};
}

QString engineDetail(const ServerEngineStatus &e)
{
    QStringList parts;
    if (e.model && !e.model->isEmpty())
        parts << *e.model;
    if (!e.flags.isEmpty())
        parts << e.flags.join(QLatin1Char(' '));
    parts << e.url;
    return parts.join(kServerSep);
}

QString serverFacts(const ServerStatus &s)
{
    QStringList facts{QStringLiteral("korvaneServer ") + s.version, QStringLiteral("keys v") + QString::number(s.keyVersion)};
    if (s.macos && !s.macos->isEmpty())
        facts << QStringLiteral("macOS ") + *s.macos;
    if (s.uptime)
        facts << QStringLiteral("up ") + formatUptime(s.uptime);
    // Zero or less leaves the fact out instead of showing "0 B free".
    if (s.diskFree > 0)
        facts << formatServerBytes(s.diskFree) + QStringLiteral(" free");
    if (s.tailscale)
        facts << (s.tailscale->online ? QStringLiteral("Tailscale online") : QStringLiteral("Tailscale offline"))
                     + (s.tailscale->ssh ? QStringLiteral(", SSH on") : QStringLiteral(", SSH off"));
    return facts.join(kServerSep);
}

} // namespace kv
