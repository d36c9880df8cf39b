#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// One parsed `git status --porcelain=v2 --branch`. Paths keep git's own quoting.
struct KV_APP_EXPORT GitStatus {
    QString branch = QStringLiteral("(unknown)"); // "HEAD (detached)" when detached
    std::optional<QString> upstream;
    int ahead = 0;
    int behind = 0;
    QStringList staged;     // "<change word> <path>"
    QStringList unstaged;   // "<change word> <path>"
    QStringList untracked;  // paths
    QStringList conflicted; // paths

    [[nodiscard]] static GitStatus parse(const QString &text);
    [[nodiscard]] QString render() const;
    [[nodiscard]] bool isClean() const;
};

// A diff kept within maxLines lines by dropping whole files from the first one that does not fit,
// each listed with its added and removed line counts, then the hint.
[[nodiscard]] KV_APP_EXPORT QString capGitDiff(const QString &text, const QString &hint, int maxLines);

// `git blame --line-porcelain` as one row per line: number, short hash, author, local date, source.
[[nodiscard]] KV_APP_EXPORT QString renderGitBlame(const QString &text);

} // namespace kv
