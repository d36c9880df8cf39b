#include "core/platform/single_instance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace kv {

SingleInstance::SingleInstance(const QString &folder)
{
    const QString dir = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : folder;
    QDir().mkpath(dir);
    m_path = QDir(dir).filePath(QStringLiteral("korvane.lock"));
    m_lock = std::make_unique<QLockFile>(m_path);
    // Never stale by age: a lock is only taken over when its owner process is gone.
    m_lock->setStaleLockTime(0);
    m_first = m_lock->tryLock(0);
}

SingleInstance::~SingleInstance() = default;

} // namespace kv
