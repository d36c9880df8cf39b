#pragma once
#include "kv_export.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kv {

// A failure of one step of sync, with the text shown to the user.
class KV_APP_EXPORT SyncError : public std::runtime_error {
public:
    explicit SyncError(const QString &message) : std::runtime_error(message.toStdString()) { }
    [[nodiscard]] QString message() const { return QString::fromStdString(what()); }
};

// The shared folder's layout and the file primitives every machine relies on:
//   changes/<deviceId>/<stamp>-<counter>-<table>-<id>.json   one file per exported change
//   devices/<deviceId>.json                                  each machine's device record
//   attachments/<storedPath>                                 attachment files, written once
// Files are written as "<name>.tmp" and renamed, so readers never see half a file.
class KV_APP_EXPORT SyncFolder {
public:
    explicit SyncFolder(QString root);

    [[nodiscard]] const QString &root() const { return m_root; }
    [[nodiscard]] QString changesDir() const;
    [[nodiscard]] QString deviceChangesDir(const QString &deviceId) const;
    [[nodiscard]] QString devicesDir() const;
    [[nodiscard]] QString deviceFile(const QString &deviceId) const;
    [[nodiscard]] QString attachmentsDir() const;

    // "<stamp 13 digits>-<counter 4 digits>-<table>-<id>.json"; wider numbers are never cut.
    [[nodiscard]] static QString changeFileName(qint64 stamp, int counter, const QString &table, const QString &id);
    // The device record, members in their fixed order.
    [[nodiscard]] static nlohmann::ordered_json deviceRecord(const QString &id, const QString &name,
                                                             const QDateTime &lastSeen);
    // Local time without a zone, milliseconds always in three digits.
    [[nodiscard]] static QString lastSeenText(const QDateTime &time);

    // ".<name>.icloud" stands for <name> until it is downloaded.
    [[nodiscard]] static bool isPlaceholder(const QString &fileName);
    [[nodiscard]] static QString placeholderTarget(const QString &placeholderName);
    [[nodiscard]] static QString placeholderName(const QString &fileName);

    // Names of the entries of a folder (hidden ones included, links followed), sorted by code
    // unit. An absent folder has none; a folder that cannot be listed throws SyncError.
    [[nodiscard]] static QStringList fileNames(const QString &dir);
    [[nodiscard]] static QStringList folderNames(const QString &dir);

    // Creates the folder with missing parents; throws SyncError.
    static void makePath(const QString &dir);
    // Writes "<path>.tmp", flushes it to disk and renames it over <path>; throws SyncError.
    static void writeAtomic(const QString &path, const QByteArray &bytes);
    // Copies through "<to>.tmp" and a rename, creating <to>'s folder; throws SyncError.
    static void copyAtomic(const QString &from, const QString &to);

private:
    QString m_root;
};

} // namespace kv
