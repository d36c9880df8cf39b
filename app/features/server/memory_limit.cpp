#include "features/server/memory_limit.h"

#include <cmath>

namespace kv {

namespace {

QString cleanHost(const std::optional<QString> &name)
{
    QString s = name.value_or(QString()).trimmed().toLower();
    for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
        if (s.startsWith(scheme)) {
            s = s.mid(scheme.size());
            break;
        }
    }
    s = s.section(QLatin1Char('/'), 0, 0);
    // A port is cut only where it cannot be part of an address: "[v6]:port", or one ":" in all.
    // A full-form IPv6 address keeps every group.
    if (s.startsWith(QLatin1Char('['))) {
        const qsizetype close = s.indexOf(QLatin1Char(']'));
        s = close > 0 ? s.mid(1, close - 1) : s.mid(1);
    } else if (s.count(QLatin1Char(':')) == 1) {
        s = s.section(QLatin1Char(':'), 0, 0);
    }
    while (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s;
}

} // namespace

bool serverIsThisMac(const std::optional<QString> &host, const std::optional<TailscaleStatus> &status)
{
    const QString a = cleanHost(host);
    const QString b = cleanHost(status ? status->dnsName : std::nullopt);
    if (a.isEmpty())
        return false;
    if (a == QLatin1String("localhost") || a.startsWith(QLatin1String("127.")) || a == QLatin1String("::1"))
        return true;
    if (b.isEmpty())
        return false;
    if (a == b)
        return true;
    if (a.contains(QLatin1Char('.')) && b.contains(QLatin1Char('.')))
        return false;
    return a.section(QLatin1Char('.'), 0, 0) == b.section(QLatin1Char('.'), 0, 0);
}

QString formatGb(qint64 mb)
{
    const double g = double(mb) / 1024.0;
    if (g == std::floor(g))
        return QString::number(static_cast<qint64>(g)) + QStringLiteral(" GB");
    return QString::number(std::round(g * 10) / 10, 'f', 1) + QStringLiteral(" GB");
}

} // namespace kv
