/*
 * Keeps paths inside a project folder and lists the files in it. A path is first resolved as text
 * and then through the file system's links, and both results must lie within the root. Copies of a
 * ProjectRoot share one State, which loads the ignore rules on first use and keeps them. The walk
 * applies those rules folder by folder, and the coroutines run the blocking versions on the tool
 * pool.
 */
#include "tools/project/project_root.h"

#include "core/async/work_pool.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <mutex>

namespace kv {

// path is set in the constructor and only read afterwards, so it needs no lock; the mutex guards
// ignore.
struct ProjectRoot::State {
    QString path;
    std::mutex mutex;
    std::shared_ptr<const GitIgnore> ignore;
};

namespace {

// Both a followed link and a step up to a parent use one level, so a loop of links ends with an
// empty result.
constexpr int kMaxLinkDepth = 40;

// Climbs to the deepest existing ancestor and appends the missing names on the way back. If "/p"
// links to "/data/p" and "new" does not exist, "/p/new/a.txt" becomes "/data/p/new/a.txt".
QString realPathIn(const QString &path, int depth)
{
    if (depth > kMaxLinkDepth)
        return {};
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    if (info.isSymLink()) // a dangling link: follow it to where a write would land
        return realPathIn(QDir::cleanPath(info.symLinkTarget()), depth + 1);
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return path;
    // For "/x" the text before the slash is empty, so the parent is given as "/"; the next check
    // stops the climb at "/" itself.
    const QString parent = slash == 0 ? QStringLiteral("/") : path.left(slash);
    if (parent == path)
        return path;
    const QString realParent = realPathIn(parent, depth + 1);
    // Empty means failure and has to be passed up, or the name alone would look like a path below
    // "/".
    if (realParent.isEmpty())
        return {};
    const QString name = path.mid(slash + 1);
    return realParent.endsWith(u'/') ? realParent + name : realParent + u'/' + name;
}

// Real paths must be compared with a real root: a project opened through a link would otherwise
// not contain its own files.
QString realRoot(const QString &root)
{
    const QString canonical = QFileInfo(root).canonicalFilePath();
    return canonical.isEmpty() ? root : canonical;
}

// In root "/p", "/src/../a" gives "/p/a" and "../x" gives nothing. The check has to follow
// cleanPath, since "/p/../x" still begins with "/p/" as text.
std::optional<QString> lexicalResolve(const QString &root, const QString &path)
{
    QString p = path.trimmed();
    qsizetype lead = 0;
    while (lead < p.size() && p.at(lead) == u'/')
        ++lead;
    p.remove(0, lead);
    const QString joined = p.isEmpty() ? root : QDir::cleanPath(root + u'/' + p);
    if (!isWithin(joined, root))
        return std::nullopt;
    return joined;
}

std::shared_ptr<const GitIgnore> loadIgnore(ProjectRoot::State &state)
{
    // Held while the file is read, so callers arriving together wait for a single load.
    std::lock_guard lock(state.mutex);
    if (state.ignore)
        return state.ignore;
    // The built-in patterns come first so that a project line such as "!build/" can override them.
    // Without a readable .gitignore they stand alone.
    QStringList lines = GitIgnore::builtInPatterns();
    QFile file(state.path + QStringLiteral("/.gitignore"));
    if (file.open(QIODevice::ReadOnly))
        lines += QString::fromUtf8(file.readAll()).split(u'\n');
    state.ignore = std::make_shared<const GitIgnore>(lines);
    return state.ignore;
}

// Holds references to walkNow's arguments and locals, so it must not outlive that call.
struct Walker {
    const ProjectRoot &root;
    const GitIgnore &ignore;
    const ProjectRoot::Filter &filter;
    const std::function<bool()> &stop;
    QList<ProjectFile> files;

    void visit(const QString &folder)
    {
        QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        // A fixed order makes a capped walk of an unchanged tree return the same files each time.
        std::sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
            return a.absoluteFilePath() < b.absoluteFilePath();
        });
        for (const QFileInfo &entry : entries) {
            if (stop && stop())
                return;
            const QString name = entry.fileName();
            // Comes before the ignore rules, so no "!" line can bring another dot entry back.
            if (name.startsWith(u'.') && name != QLatin1String(".gitignore") && name != QLatin1String(".env.example"))
                continue;
            // isDir() and isFile() follow links: ask about the link first.
            if (entry.isSymLink())
                continue;
            const bool isDir = entry.isDir();
            const QString relative = root.relativeOf(entry.absoluteFilePath());
            // An ignored folder is not entered, so "!build/keep.txt" has no effect here while
            // "build/" is ignored.
            if (ignore.isIgnored(relative, isDir))
                continue;
            if (isDir) {
                visit(entry.absoluteFilePath());
                continue;
            }
            if (!entry.isFile())
                continue;
            if (!filter || filter(relative))
                files.append(ProjectFile{entry.absoluteFilePath(), relative, entry.size()});
            // Ends this folder's loop only; the calling folder goes on with its next entry and may
            // add a file before its own check, so the list can slightly exceed the cap.
            if (files.size() >= ProjectRoot::kFileCap)
                return;
        }
    }
};

} // namespace

bool isWithin(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    // The separator keeps "/p/app2" from counting as part of "/p/app".
    const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    return path.startsWith(prefix);
}

QString realPathOf(const QString &absolutePath)
{
    return realPathIn(QDir::cleanPath(absolutePath), 0);
}

ProjectRoot::ProjectRoot(QString path) : m_state(std::make_shared<State>())
{
    m_state->path = std::move(path);
}

QString ProjectRoot::normalise(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

const QString &ProjectRoot::path() const
{
    return m_state->path;
}

std::optional<QString> ProjectRoot::resolve(const QString &path) const
{
    const auto lexical = lexicalResolve(m_state->path, path);
    if (!lexical)
        return std::nullopt;
    // Text alone does not show links: "docs/x" passes the first test even if "docs" links to
    // "/etc".
    const QString real = realPathOf(*lexical);
    if (real.isEmpty() || !isWithin(real, realRoot(m_state->path)))
        return std::nullopt;
    // The path as named, not its link target, so callers keep working with project paths.
    return lexical;
}

std::optional<QString> ProjectRoot::resolveEntry(const QString &path) const
{
    const auto lexical = lexicalResolve(m_state->path, path);
    if (!lexical)
        return std::nullopt;
    if (*lexical == m_state->path || !QFileInfo(*lexical).isSymLink())
        return resolve(path);
    // The parent folder as text; the final link is not followed.
    const QString folder = QFileInfo(*lexical).path();
    const QString real = realPathOf(folder);
    if (real.isEmpty() || !isWithin(real, realRoot(m_state->path)))
        return std::nullopt;
    return lexical;
}

QString ProjectRoot::relativeOf(const QString &absolutePath) const
{
    const QString &root = m_state->path;
    if (absolutePath == root)
        return QStringLiteral(".");
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (absolutePath.startsWith(prefix))
        return absolutePath.mid(prefix.size());
    // For a path outside the root this gives a form with "../".
    return QDir(root).relativeFilePath(absolutePath);
}

std::optional<QString> ProjectRoot::realRelativeOf(const QString &absolutePath) const
{
    const QString real = realPathOf(absolutePath);
    const QString root = realRoot(m_state->path);
    if (real.isEmpty() || !isWithin(real, root))
        return std::nullopt;
    if (real == root)
        return QStringLiteral(".");
    // Skips the separator, which a root of "/" already includes: "/p" and "/p/a/b" give "a/b".
    return real.mid(root.endsWith(u'/') ? root.size() : root.size() + 1);
}

QCoro::Task<std::shared_ptr<const GitIgnore>> ProjectRoot::ignore() const
{
    // The job holds its own reference to the state, so it does not depend on this object living
    // until it runs.
    auto state = m_state;
    const auto load = [state] { return loadIgnore(*state); };
    auto future = QtConcurrent::run(toolPool(), load);
    co_return co_await future;
}

std::shared_ptr<const GitIgnore> ProjectRoot::ignoreNow() const
{
    return loadIgnore(*m_state);
}

QList<ProjectFile> ProjectRoot::walkNow(const Filter &filter, const std::optional<QString> &under,
                                        const std::function<bool()> &stop) const
{
    const auto rules = ignoreNow();
    const QString start = under.value_or(m_state->path);
    if (!QFileInfo(start).isDir())
        return {};
    Walker walker{*this, *rules, filter, stop, {}};
    walker.visit(start);
    // Moved explicitly, since a returned member is not moved by itself.
    return std::move(walker.files);
}

QCoro::Task<QList<ProjectFile>> ProjectRoot::walk(Filter filter, std::optional<QString> under) const
{
    // A copy for the worker; it shares the State and with it the loaded rules.
    const ProjectRoot self = *this;
    const auto run = [self, filter, under] { return self.walkNow(filter, under); };
    auto future = QtConcurrent::run(toolPool(), run);
    co_return co_await future;
}

} // namespace kv
