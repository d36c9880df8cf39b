#include "tools/project/git_control_paths.h"

#include "tools/project/project_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

namespace kv {

namespace {

struct Repository {
    QString top;       // the working tree
    QString gitDir;    // where HEAD and the index are
    QString commonDir; // where config, hooks and objects are (differs for linked worktrees)
};

QString readFirstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(4096)).trimmed();
}

QString absoluteFrom(const QString &base, const QString &path)
{
    if (path.startsWith(QLatin1String("~/")))
        return QDir::cleanPath(QDir::homePath() + path.mid(1));
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : base + QLatin1Char('/') + path);
}

// The repository git would find from the folder: the nearest ".git" folder or ".git" file upwards.
std::optional<Repository> findRepository(const QString &projectRoot)
{
    QDir dir(projectRoot);
    for (;;) {
        const QFileInfo dotGit(dir.filePath(QStringLiteral(".git")));
        if (dotGit.isDir())
            return Repository{dir.path(), dotGit.filePath(), dotGit.filePath()};
        if (dotGit.isFile()) {
            const QString line = readFirstLine(dotGit.filePath());
            if (line.startsWith(QLatin1String("gitdir:"))) {
                Repository repo{dir.path(), absoluteFrom(dir.path(), line.mid(7).trimmed()), {}};
                const QString common = readFirstLine(repo.gitDir + QStringLiteral("/commondir"));
                repo.commonDir = common.isEmpty() ? repo.gitDir : absoluteFrom(repo.gitDir, common);
                return repo;
            }
        }
        if (!dir.cdUp())
            return std::nullopt;
    }
}

// One value of a config line, without quotes, escapes and a trailing comment.
QString configValue(const QString &raw)
{
    QString value;
    bool quoted = false;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            const QChar next = raw.at(++i);
            value += next == QLatin1Char('n') ? QLatin1Char('\n') : next == QLatin1Char('t') ? QLatin1Char('\t') : next;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (!quoted && (c == QLatin1Char('#') || c == QLatin1Char(';'))) {
            break;
        } else {
            value += c;
        }
    }
    return value.trimmed();
}

// Reads core.hooksPath from a config file and the files it includes; the last value wins. The
// included files are collected: they are config as much as the file that names them.
void readHooksPath(const QString &file, int depth, std::optional<QString> &hooksPath, QStringList &included)
{
    QFile in(file);
    if (depth > 10 || !in.open(QIODevice::ReadOnly))
        return;
    QString section;
    const QStringList lines = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.indexOf(QLatin1Char(']'));
            QString header = line.mid(1, end < 0 ? -1 : end - 1).trimmed();
            // [core], [include], [includeIf "gitdir:…"] and the old [section.sub] form.
            section = header.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('.'), 0, 0).toLower();
            line = end < 0 ? QString() : line.mid(end + 1).trimmed();
            if (line.isEmpty())
                continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = configValue(line.mid(eq + 1));
        if (section == QLatin1String("core") && key == QLatin1String("hookspath")) {
            hooksPath = value;
        } else if ((section == QLatin1String("include") || section == QLatin1String("includeif"))
                   && key == QLatin1String("path") && !value.isEmpty()) {
            // Whatever its condition: a file that may apply counts.
            const QString next = absoluteFrom(QFileInfo(file).path(), value);
            included << next;
            readHooksPath(next, depth + 1, hooksPath, included);
        }
    }
}

} // namespace

bool GitControlPaths::isRepositoryMarker(const QString &relativePath)
{
    // Files at the top (a config/ folder of settings is no marker), folders with all they hold.
    static const QStringList files{QStringLiteral("HEAD"), QStringLiteral("config"), QStringLiteral("packed-refs")};
    static const QStringList folders{QStringLiteral("objects"), QStringLiteral("refs")};
    return files.contains(relativePath) || folders.contains(relativePath.section(QLatin1Char('/'), 0, 0));
}

QStringList GitControlPaths::controlFolders(const QString &projectRoot)
{
    const auto repo = findRepository(projectRoot);
    if (!repo)
        return {};
    QStringList configs{QStringLiteral("/etc/gitconfig")};
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    configs << xdg + QStringLiteral("/git/config") << QDir::homePath() + QStringLiteral("/.gitconfig")
            << repo->commonDir + QStringLiteral("/config") << repo->gitDir + QStringLiteral("/config.worktree");
    std::optional<QString> hooksPath;
    QStringList folders{repo->gitDir, repo->commonDir};
    for (const QString &file : configs)
        readHooksPath(file, 0, hooksPath, folders);
    if (hooksPath && !hooksPath->isEmpty())
        folders << absoluteFrom(repo->top, *hooksPath); // relative to where hooks run: the working tree
    folders.removeDuplicates();
    return folders;
}

bool GitControlPaths::contains(const QString &projectRoot, const QString &absolutePath)
{
    const QString path = QDir::cleanPath(absolutePath);
    const QString real = realPathOf(path);
    const QString root = QDir::cleanPath(projectRoot);
    const QString realRoot = realPathOf(root);
    const auto relativeTo = [](const QString &p, const QString &folder) -> std::optional<QString> {
        if (p == folder || !isWithin(p, folder))
            return std::nullopt;
        return p.mid(folder.size() + (folder.endsWith(QLatin1Char('/')) ? 0 : 1));
    };
    for (const auto &relative : {relativeTo(path, root), relativeTo(real, realRoot)}) {
        if (relative && isRepositoryMarker(*relative))
            return true;
    }
    for (const QString &folder : controlFolders(root)) {
        if (isWithin(path, folder) || (!real.isEmpty() && isWithin(real, realPathOf(folder))))
            return true;
    }
    return false;
}

} // namespace kv
