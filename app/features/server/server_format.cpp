#include "features/server/server_format.h"

#include <QStringList>

#include <cmath>

namespace kv {

QString formatUptime(std::optional<qint64> seconds)
{
    if (!seconds)
        return {};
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
    if (unit < 2)
        return QString::number(static_cast<qint64>(std::round(v))) + QLatin1Char(' ') + units.at(unit);
    // one decimal, halves away from zero (QString::number would round half to even)
    const double tenths = std::round(v * 10) / 10;
    return QString::number(tenths, 'f', 1) + QLatin1Char(' ') + units.at(unit);
}

} // namespace kv
