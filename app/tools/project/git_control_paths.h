#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

namespace kv {

// Places in a project folder whose files git reads as its own or runs: writing there changes what a
// later git command does, so such writes are asked for like writes under .git.
namespace GitControlPaths {

// The names that make a folder a git directory of its own (HEAD, config, packed-refs, objects/, refs/):
// written at the project folder's top, git would take the folder for a repository with the model's config.
[[nodiscard]] KV_APP_EXPORT bool isRepositoryMarker(const QString &relativePath);

// What git of the project's repository reads as its own, absolute and normalised: the git directory
// (also when it has no ".git" name), config files that the config includes, and the hooks folder
// that core.hooksPath names. Read from the files; no git runs.
[[nodiscard]] KV_APP_EXPORT QStringList controlFolders(const QString &projectRoot);

// Whether an absolute path inside the project is such a place (also when a link leads there).
[[nodiscard]] KV_APP_EXPORT bool contains(const QString &projectRoot, const QString &absolutePath);

} // namespace GitControlPaths

} // namespace kv
