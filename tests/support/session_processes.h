#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace kv::test {

// Alive means it exists and is not a zombie (killed children that PID 1 has not reaped yet).
inline bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const auto close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

// Processes (not zombies) in the session whose leader is sid, by command name.
inline QStringList commandsInSession(qint64 sid)
{
    QStringList out;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 3 && fields[0] != "Z" && fields[3].toLongLong() == sid)
            out << QString::fromLatin1(text.mid(open + 1, close - open - 1));
    }
    return out;
}

} // namespace kv::test
