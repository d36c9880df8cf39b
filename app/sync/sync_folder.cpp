/*
 * Defines the layout of the shared folder and does the disk work in it. Paths and names are built
 * from the root, with changes, devices and attachments as its subfolders. writeAtomic and
 * copyAtomic both fill a ".tmp" file beside the target and pass it to finish, which syncs and
 * renames it, so a reader sees either the former file or the whole new one under the final name.
 * Disk failures are thrown as SyncError.
 */
#include "sync/sync_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace kv {

namespace {

const QString kTmp = QStringLiteral(".tmp");
const QString kIcloud = QStringLiteral(".icloud");

// Zero-pads on the left: 42 at width 4 gives "0042". A longer number is not cut.
QString padded(qint64 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

QStringList entries(const QString &dir, QDir::Filters filters)
{
    const QDir d(dir);
    // A missing folder is an empty one, not an error.
    if (!d.exists())
        return {};
    // entryList would give an empty list here too, and the failure would look like a folder
    // without files.
    if (!QFileInfo(dir).isReadable())
        throw SyncError(QStringLiteral("Cannot list %1: permission denied").arg(dir));
    // Hidden, or the ".<name>.icloud" placeholders would never be seen.
    QStringList names = d.entryList(filters | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    // Plain code-unit order: the order of writing, whatever the locale.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });
    return names;
}

// Flushes and syncs an open file, then renames it over `path`; removes the temporary on failure.
void finish(QFile &tmp, const QString &path)
{
    const QString tmpPath = tmp.fileName();
    // flush hands QFile's buffer to the system and fsync brings it to the disk. Renaming first
    // could leave the final name on incomplete data after a crash.
    if (!tmp.flush() || ::fsync(tmp.handle()) != 0) {
        // Taken before close, which clears the error text.
        const QString error = tmp.errorString();
        tmp.close();
        QFile::remove(tmpPath);
        throw SyncError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    }
    tmp.close();
    // QFile::rename refuses to replace; the POSIX rename replaces in one step.
    if (::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(path).constData()) != 0) {
        // errno is read first, since removing the file may change it.
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmpPath);
        throw SyncError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    }
}

} // namespace

SyncFolder::SyncFolder(QString root) : m_root(std::move(root)) { }

QString SyncFolder::changesDir() const { return m_root + QStringLiteral("/changes"); }

QString SyncFolder::deviceChangesDir(const QString &deviceId) const { return changesDir() + QLatin1Char('/') + deviceId; }

QString SyncFolder::devicesDir() const { return m_root + QStringLiteral("/devices"); }

QString SyncFolder::deviceFile(const QString &deviceId) const
{
    return devicesDir() + QLatin1Char('/') + deviceId + QStringLiteral(".json");
}

QString SyncFolder::attachmentsDir() const { return m_root + QStringLiteral("/attachments"); }

QString SyncFolder::changeFileName(qint64 stamp, int counter, const QString &table, const QString &id)
{
    // The fixed widths make text order match number order: counter 2 as "0002" sorts before 10 as
    // "0010", which unpadded would come first. For stamp 1700000000000 and counter 3 the name
    // starts with "1700000000000-0003-".
    return padded(stamp, 13) + QLatin1Char('-') + padded(counter, 4) + QLatin1Char('-') + table + QLatin1Char('-') + id +
           QStringLiteral(".json");
}

nlohmann::ordered_json SyncFolder::deviceRecord(const QString &id, const QString &name, const QDateTime &lastSeen)
{
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["id"] = id.toStdString();
    record["name"] = name.toStdString();
    record["lastSeen"] = lastSeenText(lastSeen).toStdString();
    record["v"] = 1;
    return record;
}

QString SyncFolder::lastSeenText(const QDateTime &time)
{
    // Local time with three digits of milliseconds, so 9 seconds and 30 ms end in "09.030". The
    // text carries no time zone.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

bool SyncFolder::isPlaceholder(const QString &fileName)
{
    // The length test demands at least one character between the dot and the suffix: ".a.icloud"
    // passes, "..icloud" does not.
    return fileName.size() > 1 + kIcloud.size() && fileName.startsWith(QLatin1Char('.')) && fileName.endsWith(kIcloud);
}

QString SyncFolder::placeholderTarget(const QString &placeholderName)
{
    // Expects a name that isPlaceholder accepts. ".a.json.icloud" has 14 characters, so 14 - 1 - 7
    // = 6 are kept from the second on: "a.json".
    return placeholderName.mid(1, placeholderName.size() - 1 - kIcloud.size());
}

QString SyncFolder::placeholderName(const QString &fileName) { return QLatin1Char('.') + fileName + kIcloud; }

QStringList SyncFolder::fileNames(const QString &dir) { return entries(dir, QDir::Files); }

QStringList SyncFolder::folderNames(const QString &dir) { return entries(dir, QDir::Dirs); }

void SyncFolder::makePath(const QString &dir)
{
    // mkpath creates missing parents too and succeeds when the folder already exists.
    if (!QDir().mkpath(dir))
        throw SyncError(QStringLiteral("Cannot create the folder %1").arg(dir));
}

// Replaces the target as a whole; on failure the former file stays. The folder must exist already.
// Two writers of one path must not run at once, as they would share the temporary name.
void SyncFolder::writeAtomic(const QString &path, const QByteArray &bytes)
{
    QFile tmp(path + kTmp);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw SyncError(QStringLiteral("Cannot write %1: %2").arg(path, tmp.errorString()));
    // A short write counts as a failure too, such as on a full disk.
    if (tmp.write(bytes) != bytes.size()) {
        const QString error = tmp.errorString();
        tmp.close();
        QFile::remove(tmp.fileName());
        throw SyncError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    }
    finish(tmp, path);
}

// Copies through a temporary like writeAtomic, but creates the target's folder itself. An empty
// source skips the loop and gives an empty target.
void SyncFolder::copyAtomic(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw SyncError(QStringLiteral("Cannot read %1: %2").arg(from, source.errorString()));
    makePath(QFileInfo(to).absolutePath());
    QFile tmp(to + kTmp);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw SyncError(QStringLiteral("Cannot write %1: %2").arg(to, tmp.errorString()));
    // 1 MiB at a time bounds the memory used: a file of 2.5 MiB takes three reads.
    constexpr qint64 chunk = 1 << 20;
    while (!source.atEnd()) {
        const QByteArray bytes = source.read(chunk);
        if (source.error() != QFileDevice::NoError || tmp.write(bytes) != bytes.size()) {
            // Either side may have failed; the source's error is preferred, as a failed read also
            // ends up here.
            const QString error =
                source.error() != QFileDevice::NoError ? source.errorString() : tmp.errorString();
            tmp.close();
            QFile::remove(tmp.fileName());
            throw SyncError(QStringLiteral("Cannot copy %1: %2").arg(from, error));
        }
    }
    finish(tmp, to);
}

} // namespace kv
