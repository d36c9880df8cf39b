#pragma once
#include "kv_export.h"

#include <QString>

#include <memory>

class QLockFile;

namespace kv {

// One running Korvane per data folder. A second start must not open the store: its opening step
// would mark the first instance's live replies as interrupted.
class KV_APP_EXPORT SingleInstance {
public:
    // Takes the lock file in folder (the data folder when empty); held until destruction.
    explicit SingleInstance(const QString &folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    [[nodiscard]] bool isFirst() const { return m_first; }
    [[nodiscard]] QString lockPath() const { return m_path; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    bool m_first = false;
};

} // namespace kv
