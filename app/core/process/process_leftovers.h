#pragma once
#include "kv_export.h"

#include <QString>

#include <memory>

class QTemporaryDir;

namespace kv {

// What must not outlive the application however it ends, even by SIGKILL: the processes of its runs
// and their private temporary folders.
//
// A small watcher process, forked once, holds the read end of a pipe only the application writes to.
// When the application is gone the pipe reads end of file, and the watcher kills the process groups it
// was told about and every process carrying this application's run id, then removes this instance's
// temporary folders. Folders of instances that ended without their watcher are removed at the next start.
class KV_APP_EXPORT ProcessLeftovers {
public:
    // Starts the watcher (once) and removes the folders of instances that are gone.
    static void start();

    // A run's process group to kill should the application die; forgotten again by unwatchGroup.
    static void watchGroup(qint64 group);
    static void unwatchGroup(qint64 group);

    // The folder holding every instance's run folders, and this instance's own.
    [[nodiscard]] static QString root();
    [[nodiscard]] static QString instanceFolder();
    // Removes the folders of instances whose process is gone.
    static void sweep();
};

// A private temporary folder for one run (TMPDIR), removed with this object.
class KV_APP_EXPORT RunTempFolder {
public:
    // Throws std::runtime_error when the folder cannot be made.
    [[nodiscard]] static std::shared_ptr<RunTempFolder> create();
    ~RunTempFolder();

    [[nodiscard]] QString path() const;

private:
    explicit RunTempFolder(std::unique_ptr<QTemporaryDir> dir);
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace kv
