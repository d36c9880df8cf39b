#pragma once
#include "kv_export.h"
#include "tools/project/git_ignore.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

// One file found by a walk.
struct KV_APP_EXPORT ProjectFile {
    QString path;         // absolute
    QString relativePath; // "/"-separated, from the project folder
    qint64 size = 0;
};

// The project folder of a conversation or agent: paths the model passes are turned into absolute paths
// that cannot leave it, and its files are walked as a developer sees them. Copies share the ignore rules.
class KV_APP_EXPORT ProjectRoot {
public:
    using Filter = std::function<bool(const QString &relativePath)>;

    static constexpr int kFileCap = 2000;

    // path: the absolute project folder, normalised (see normalise()).
    explicit ProjectRoot(QString path);

    // Absolute, no "." or ".." segments, no trailing separator.
    [[nodiscard]] static QString normalise(const QString &path);

    [[nodiscard]] const QString &path() const;

    // The absolute path inside the project, or absent. Leading "/" are dropped (an absolute path is read
    // as relative), ".." is folded, and the place the path really lands on (links resolved, also those
    // that do not exist yet) must lie inside the project too.
    [[nodiscard]] std::optional<QString> resolve(const QString &path) const;
    // As resolve(), but a final link is taken as the entry itself, wherever it points: only its folder
    // must really lie inside the project. For removing a link as a link.
    [[nodiscard]] std::optional<QString> resolveEntry(const QString &path) const;

    // "/"-separated path from the project folder ("." for the folder itself).
    [[nodiscard]] QString relativeOf(const QString &absolutePath) const;
    // The project-relative path of where an absolute path really lands, links resolved; absent outside.
    [[nodiscard]] std::optional<QString> realRelativeOf(const QString &absolutePath) const;

    // The built-in patterns, then the lines of the top-level .gitignore. Read once, then kept.
    [[nodiscard]] QCoro::Task<std::shared_ptr<const GitIgnore>> ignore() const;
    // The same, blocking; for code that already runs off the UI thread.
    [[nodiscard]] std::shared_ptr<const GitIgnore> ignoreNow() const;

    // The files under `under` (an absolute folder in the project; default the project folder), depth
    // first in path order, without hidden entries, ignored paths and links, capped near kFileCap.
    // Runs on a worker thread.
    [[nodiscard]] QCoro::Task<QList<ProjectFile>> walk(Filter filter = {}, std::optional<QString> under = {}) const;
    // stop: asked before each entry; once it says yes the walk ends with what it found so far.
    [[nodiscard]] QList<ProjectFile> walkNow(const Filter &filter = {}, const std::optional<QString> &under = {},
                                             const std::function<bool()> &stop = {}) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Where an absolute path really lands, links resolved; a path that does not exist (yet) is resolved
// through its deepest existing ancestor. Empty when links loop.
[[nodiscard]] KV_APP_EXPORT QString realPathOf(const QString &absolutePath);

// Whether `path` is `folder` or lies below it, compared as text (both already normalised or real).
[[nodiscard]] KV_APP_EXPORT bool isWithin(const QString &path, const QString &folder);

} // namespace kv
