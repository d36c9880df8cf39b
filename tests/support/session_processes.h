#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <utility>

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

// The command name and the fields after it (state first) of /proc/<pid>/stat; empty when gone.
inline std::pair<QByteArray, QList<QByteArray>> statOf(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
    return {text.mid(open + 1, close - open - 1), text.mid(close + 2).split(' ')};
}

inline QStringList allPids()
{
    return QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Processes (not zombies) in the session whose leader is sid, by command name.
inline QStringList commandsInSession(qint64 sid)
{
    QStringList out;
    for (const QString &pid : allPids()) {
        const auto [name, fields] = statOf(pid);
        if (fields.size() > 3 && fields[0] != "Z" && fields[3].toLongLong() == sid)
            out << QString::fromLatin1(name);
    }
    return out;
}

// The children of a process.
inline QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> out;
    for (const QString &pid : allPids()) {
        const auto [name, fields] = statOf(pid);
        if (fields.size() > 1 && fields[1].toLongLong() == parent)
            out << pid.toLongLong();
    }
    return out;
}

} // namespace kv::test
