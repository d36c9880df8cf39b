/*
 * Resolves root and file to canonical form before comparing them, so links and .. segments cannot
 * disguise where a file lies; a missing file gives no value.
 */
#include "core/state/attachment_paths.h"

#include <QDir>
#include <QFileInfo>

namespace kv {

std::optional<QString> confinedPath(const QString &root, const QString &storedPath)
{
    const QString base = QDir(root).canonicalPath();
    if (base.isEmpty() || storedPath.isEmpty())
        return std::nullopt;
    const QString file = QFileInfo(QDir(base).filePath(storedPath)).canonicalFilePath();
    // The added slash keeps /data/att2/x from matching the root /data/att.
    if (file.isEmpty() || !file.startsWith(base + QLatin1Char('/')))
        return std::nullopt;
    return file;
}

} // namespace kv
