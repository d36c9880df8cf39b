#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// Which branch (or detached commit) a folder is on, read from the files under .git without
// running git, so it stays cheap enough for every reply and the header chip's polling.
struct KV_APP_EXPORT GitInfo {
    bool isRepository = false;
    std::optional<QString> branch;
    std::optional<QString> detachedHash; // first 7 hex digits when HEAD is detached

    // The branch, else "detached @ <hash>", else none.
    [[nodiscard]] std::optional<QString> label() const;

    // Looks at the folder and up to 39 of its parents for ".git" (a folder, or a file with
    // "gitdir: <path>"). Throws std::runtime_error when a ".git" file cannot be read as text.
    [[nodiscard]] static QCoro::Task<GitInfo> read(QString folder);
    // The same, blocking (for worker threads).
    [[nodiscard]] static GitInfo readNow(const QString &folder);
    [[nodiscard]] static GitInfo parseHead(const QString &text);

    bool operator==(const GitInfo &) const = default;

private:
    [[nodiscard]] static GitInfo fromGitDir(const QString &dir);
};

} // namespace kv
