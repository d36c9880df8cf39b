/*
 * Resolves every relative path against one QTemporaryDir and does plain file work there, for tests
 * that need real files on disk.
 */
#include "temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kv::test {

TempDir::TempDir() : m_dir(QDir::tempPath() + QStringLiteral("/kvtest-XXXXXX")) {}

QString TempDir::filePath(const QString &relative) const
{
    return m_dir.filePath(relative);
}

QString TempDir::write(const QString &relative, const QByteArray &bytes) const
{
    const QString p = filePath(relative);
    // QFile::open() does not create missing folders, so the parents must exist first.
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
    return p;
}

// A missing file and an empty one both give an empty array; exists() tells them apart.
QByteArray TempDir::read(const QString &relative) const
{
    QFile f(filePath(relative));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TempDir::mkdir(const QString &relative) const
{
    const QString p = filePath(relative);
    QDir().mkpath(p);
    return p;
}

bool TempDir::exists(const QString &relative) const
{
    return QFileInfo::exists(filePath(relative));
}

} // namespace kv::test
