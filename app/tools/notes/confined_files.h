#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kv::confined {

// A path whose real location (links resolved) lies outside the folder it was meant for.
class KV_APP_EXPORT OutsideFolder : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The real location of <anchor>/<relative> when that folder really is there: no part of `relative`
// is a link that leads elsewhere. The anchor itself may be a link. Absent otherwise. The folder need
// not exist yet.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> realFolder(const QString &anchor, const QString &relative);

// The whole file, read only when its real location lies inside `realFolder` and it is a regular file;
// the check is made again on the opened file, so a link swapped in meanwhile is not read.
// Absent when the file does not exist or lies outside; throws std::runtime_error when it cannot be read.
[[nodiscard]] KV_APP_EXPORT std::optional<QByteArray> readInside(const QString &realFolder, const QString &path);

// Replaces <realFolder>/<name> through a temporary file in that folder and a rename, so a link at
// `name` is never followed. Creates the folder when missing. Throws OutsideFolder when the folder is
// not really where it should be or `name` is a link; std::runtime_error for other failures.
KV_APP_EXPORT void writeInside(const QString &realFolder, const QString &name, const QByteArray &bytes);

// Removes <realFolder>/<name> (a link as a link). False when there was nothing to remove.
[[nodiscard]] KV_APP_EXPORT bool removeInside(const QString &realFolder, const QString &name);

} // namespace kv::confined
