/*
 * Implements three tools that create, edit and delete files below a project root. A call is
 * classified by actionOf for the two writing tools, described to the user by permissionDetail, and
 * carried out by execute, each step reading the same argument keys again. In execute the path is
 * resolved against the root first, cheap checks return an error result early, and the disk work
 * then runs in a lambda handed to runOffThread. Both writing tools share writeFile for the disk
 * and sensitiveTarget for the classification, while deletion refuses .git paths outright. The root
 * is the one piece of state a tool keeps, so calls leave nothing behind for later ones.
 */
#include "tools/project/write_tools.h"

#include "tools/off_thread.h"
#include "tools/project/git_control_paths.h"
#include "tools/project/project_tool_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

namespace kv {

using projecttools::property;
using projecttools::textResult;
using projecttools::shownArgument;

namespace {

// Judged on where the write really lands, so neither a leading blank nor a link (g -> .git) hides it.
// Files git would read as its own or run (hooks, a planted repository) count as well.
bool sensitiveTarget(const ProjectRoot &root, const QString &argument)
{
    // A path that does not resolve still gets a verdict from its spelling alone; execute turns
    // such a path down later.
    const auto resolved = root.resolve(argument);
    if (!resolved)
        return isSensitivePath(argument.trimmed());
    // The path as resolved is judged first, by its name and by git's control paths. The real
    // location is looked up only when neither matches.
    if (isSensitivePath(root.relativeOf(*resolved)) || GitControlPaths::contains(root.path(), *resolved))
        return true;
    // Catches a harmless name whose real location is sensitive, such as g/config where g links to
    // .git. With no real relative path the answer stays false.
    const auto real = root.realRelativeOf(*resolved);
    return real && isSensitivePath(*real);
}

// Empty on success, else the failure's text.
QString writeFile(const QString &path, const QString &content)
{
    // The result is not checked here: if the folder could not be made, the open below fails and
    // supplies the error text.
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves the previous contents intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // A short or failed write needs no test of its own: QSaveFile remembers the error and commit
    // then returns false.
    file.write(content.toUtf8());
    if (!file.commit())
        return file.errorString();
    return {};
}

// Line breaks plus one, so "a\nb" gives 2, "a\n" also gives 2 and an empty text gives 1. A caller
// that wants 0 for empty text must handle that itself.
qsizetype pieces(const QString &text)
{
    return text.count(u'\n') + 1;
}

// Compares whole segments: "sub/.git/config" matches, ".gitignore" does not.
bool hasGitSegment(const QString &relative)
{
    return relative.split(u'/').contains(QStringLiteral(".git"));
}

} // namespace

bool isSensitivePath(const QString &path)
{
    // Tested against the last segment only and anchored at its end, so "server.pem" matches and
    // "server.pem.txt" does not. Being static, it is built once.
    static const QRegularExpression keyFile(QStringLiteral(R"(\.(key|pem|p12|crt|keychain)$)"));
    const QStringList segments = path.split(u'/');
    // .husky holds the hook scripts that husky's hooks folder runs.
    if (segments.contains(QStringLiteral(".git")) || segments.contains(QStringLiteral(".husky")))
        return true;
    // Safe for an empty path too, since split then returns one empty segment and the list is never
    // empty.
    const QString &last = segments.last();
    // The prefix test covers variants such as ".env.local" as well as ".env" itself.
    return last.startsWith(QLatin1String(".env")) || keyFile.match(last).hasMatch()
        || last == QLatin1String("id_rsa") || last == QLatin1String("id_ed25519");
}

// The named keys must stay spelled like the strings that the actionOf methods return, because
// those strings select the tier.
TierMap projectWriteTiers()
{
    return {{QString(), Tier::allow},
            {QStringLiteral("create"), Tier::allow},
            {QStringLiteral("overwrite"), Tier::allow},
            {QStringLiteral("sensitive"), Tier::ask}};
}

// --- write_file

WriteFileTool::WriteFileTool(ProjectRoot root) : m_root(std::move(root)) {}

QString WriteFileTool::name() const
{
    return QStringLiteral("write_file");
}

QString WriteFileTool::description() const
{
    return QStringLiteral("Create or overwrite a text file inside the project folder (folders are created as needed). "
                          "Use edit_file for small changes to an existing file.");
}

ToolArgs WriteFileTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["path"] = property("string", "File path relative to the project root");
    props["content"] = property("string", "The full file contents");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"path", "content"}}};
}

// Sensitivity is tested before existence, so replacing an existing .env file is "sensitive" and
// not "overwrite".
QString WriteFileTool::actionOf(const ToolArgs &arguments) const
{
    const QString argument = argString(arguments, "path");
    if (sensitiveTarget(m_root, argument))
        return QStringLiteral("sensitive");
    const auto resolved = m_root.resolve(argument);
    if (resolved && QFileInfo(*resolved).isFile())
        return QStringLiteral("overwrite");
    // Also the answer for an unresolved path or a folder; execute rejects both before anything is
    // written.
    return QStringLiteral("create");
}

TierMap WriteFileTool::defaultTiers() const
{
    return projectWriteTiers();
}

QCoro::Task<QString> WriteFileTool::permissionDetail(ToolArgs arguments) const
{
    const QString content = argString(arguments, "content");
    // The whole content: a hook or .env write must not hide what it writes.
    co_return QStringLiteral("write_file ") + shownArgument(arguments, "path")
        + QStringLiteral(" (%1 chars)\n\n").arg(content.size()) + shownArgument(arguments, "content");
}

// One allowed .env write must not let later hook or key writes through: each is asked.
bool WriteFileTool::sessionAllowable(const ToolArgs &arguments) const
{
    return actionOf(arguments) != QLatin1String("sensitive");
}

bool WriteFileTool::trimsOutput() const
{
    return false;
}

// Has to name the same key that parameters declares and execute reads.
QStringList WriteFileTool::pathArguments() const
{
    return {QStringLiteral("path")};
}

// The arguments come by value so that the coroutine owns them across its suspension.
QCoro::Task<ToolResult> WriteFileTool::execute(ToolArgs arguments, ToolContext)
{
    const QString argument = argString(arguments, "path");
    const auto path = m_root.resolve(argument);
    if (!path || *path == m_root.path())
        co_return ToolResult::error(QStringLiteral("path must be a file inside the project folder"));
    const QString content = argString(arguments, "content");
    // Counts UTF-16 units, not bytes on disk. Exactly kMaxChars is still accepted.
    if (content.size() > kMaxChars)
        co_return ToolResult::error(
            QStringLiteral("content is %1 chars; the limit is %2. Split the file.").arg(content.size()).arg(kMaxChars));
    const QFileInfo info(*path);
    if (info.isDir())
        co_return ToolResult::error(argument + QStringLiteral(" is a folder"));
    // Must be read before the write, after which the file exists either way and the message could
    // not tell "Created" from "Overwrote".
    const bool existed = info.isFile();

    // Captures copies, so the work on the other thread does not depend on this coroutine's locals.
    const auto write = [file = *path, content] { return writeFile(file, content); };
    const QString failure = co_await runOffThread(write);
    if (!failure.isEmpty())
        co_return ToolResult::error(QStringLiteral("Could not write ") + argument + QStringLiteral(": ") + failure);

    // pieces would report 1 for an empty file.
    const qsizetype lines = content.isEmpty() ? 0 : pieces(content);
    co_return textResult((existed ? QStringLiteral("Overwrote ") : QStringLiteral("Created ")) + m_root.relativeOf(*path)
                         + QStringLiteral(" (%1 lines, %2 chars).").arg(lines).arg(content.size()));
}

// --- edit_file

EditFileTool::EditFileTool(ProjectRoot root) : m_root(std::move(root)) {}

QString EditFileTool::name() const
{
    return QStringLiteral("edit_file");
}

QString EditFileTool::description() const
{
    return QStringLiteral("Replace an exact text snippet in a project file with new text. The old text must appear "
                          "exactly once; include enough surrounding lines to make it unique.");
}

ToolArgs EditFileTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["path"] = property("string", "File path relative to the project root");
    props["old_text"] = property("string", "Exact text to replace (must match once)");
    props["new_text"] = property("string", "Replacement text");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"path", "old_text", "new_text"}}};
}

// There is no "create" here, because execute refuses a path that is not an existing file.
QString EditFileTool::actionOf(const ToolArgs &arguments) const
{
    return sensitiveTarget(m_root, argString(arguments, "path")) ? QStringLiteral("sensitive")
                                                                  : QStringLiteral("overwrite");
}

TierMap EditFileTool::defaultTiers() const
{
    return projectWriteTiers();
}

QCoro::Task<QString> EditFileTool::permissionDetail(ToolArgs arguments) const
{
    co_return QStringLiteral("edit_file ") + shownArgument(arguments, "path") + QStringLiteral("\n\n--- old\n")
        + shownArgument(arguments, "old_text") + QStringLiteral("\n--- new\n") + shownArgument(arguments, "new_text");
}

bool EditFileTool::sessionAllowable(const ToolArgs &arguments) const
{
    return actionOf(arguments) != QLatin1String("sensitive");
}

bool EditFileTool::trimsOutput() const
{
    return false;
}

QStringList EditFileTool::pathArguments() const
{
    return {QStringLiteral("path")};
}

QCoro::Task<ToolResult> EditFileTool::execute(ToolArgs arguments, ToolContext)
{
    const QString argument = argString(arguments, "path");
    const auto path = m_root.resolve(argument);
    if (!path)
        co_return ToolResult::error(QStringLiteral("path is outside the project folder"));
    if (*path == m_root.path() || !QFileInfo(*path).isFile())
        co_return ToolResult::error(QStringLiteral("No such file: ") + argument);
    const QString oldText = argString(arguments, "old_text");
    const QString newText = argString(arguments, "new_text");
    // An empty needle matches at every position and would advance the search below by zero, so
    // that loop would never end.
    if (oldText.isEmpty())
        co_return ToolResult::error(QStringLiteral("old_text is empty"));

    // The return value carries the file's text, so failures leave the lambda as exceptions.
    const auto read = [file = *path, argument] {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error(
                (QStringLiteral("Could not read ") + argument + QStringLiteral(": ") + f.errorString()).toStdString());
        // Stateless makes a multi-byte character cut off at the end of the file count as an error,
        // instead of being held back for a next chunk.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoder works lazily: converting to QString here is what runs it, so hasError below
        // has a meaning. With auto the check would come too early.
        QString text = decoder(f.readAll());
        // Without this refusal, undecodable bytes would be written back as replacement characters,
        // damaging parts of the file the edit never touched.
        if (decoder.hasError())
            throw std::runtime_error((argument + QStringLiteral(" is not valid UTF-8 text")).toStdString());
        return text;
    };
    QString text = co_await runOffThread(read);

    qsizetype count = 0;
    qsizetype first = -1;
    // Each search resumes behind the previous match: "aa" in "aaaa" is found at 0 and 2, giving a
    // count of 2 and a refusal. The first position is kept for the replacement.
    for (qsizetype at = text.indexOf(oldText); at >= 0; at = text.indexOf(oldText, at + oldText.size())) {
        if (first < 0)
            first = at;
        ++count;
    }
    if (count == 0)
        co_return ToolResult::error(QStringLiteral("old_text was not found in ") + argument
                                    + QStringLiteral(". Read the file and copy the exact text."));
    if (count > 1)
        co_return ToolResult::error(QStringLiteral("old_text appears %1 times in ").arg(count) + argument
                                    + QStringLiteral("; include more context so it matches once."));

    // One-based line of the match: for "c" in "a\nb\nc" the match is at 4, two line breaks precede
    // it, and the result is 3.
    const qsizetype line = QStringView(text).left(first).count(u'\n') + 1;
    text.replace(first, oldText.size(), newText);
    // The capture copies text, so this lambda must be created after the replacement.
    const auto write = [file = *path, text] { return writeFile(file, text); };
    const QString failure = co_await runOffThread(write);
    if (!failure.isEmpty())
        co_return ToolResult::error(QStringLiteral("Could not write ") + argument + QStringLiteral(": ") + failure);
    co_return textResult(QStringLiteral("Edited ") + m_root.relativeOf(*path)
                         + QStringLiteral(" at line %1 (%2 → %3 lines).").arg(line).arg(pieces(oldText)).arg(pieces(newText)));
}

// --- delete_path

DeletePathTool::DeletePathTool(ProjectRoot root) : m_root(std::move(root)) {}

QString DeletePathTool::name() const
{
    return QStringLiteral("delete_path");
}

QString DeletePathTool::description() const
{
    return QStringLiteral("Delete a file or folder inside the project folder. The user confirms each deletion.");
}

ToolArgs DeletePathTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["path"] = property("string", "Path relative to the project root");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"path"}}};
}

TierMap DeletePathTool::defaultTiers() const
{
    return {{QString(), Tier::ask}};
}

QCoro::Task<QString> DeletePathTool::permissionDetail(ToolArgs arguments) const
{
    co_return QStringLiteral("delete ") + shownArgument(arguments, "path");
}

QStringList DeletePathTool::pathArguments() const
{
    return {QStringLiteral("path")};
}

QCoro::Task<ToolResult> DeletePathTool::execute(ToolArgs arguments, ToolContext)
{
    const QString argument = argString(arguments, "path");
    // The entry itself is needed, since the link test below asks about this very path and a link
    // is to be removed, not its target.
    const auto path = m_root.resolveEntry(argument);
    if (!path || *path == m_root.path())
        co_return ToolResult::error(QStringLiteral("path must be inside the project folder and not the root itself"));
    const QFileInfo info(*path);
    const bool isLink = info.isSymLink();
    // For a link only its own path is held against .git, as its target stays untouched. Anything
    // else is also judged by its real location, so g/config is refused when g links to .git.
    const auto real = isLink ? std::optional<QString>() : m_root.realRelativeOf(*path);
    if (hasGitSegment(m_root.relativeOf(*path)) || (real && hasGitSegment(*real)))
        co_return ToolResult::error(QStringLiteral(".git is off limits"));
    if (!info.exists())
        co_return ToolResult::error(QStringLiteral("No such path: ") + argument);

    // The kind of entry is settled before the thread switch and copied in, because folders and
    // single files need different removal calls.
    const auto remove = [file = *path, isLink, isDir = info.isDir()]() -> QString {
        // A link goes as a link: removeRecursively would empty the folder it points to.
        if (isDir && !isLink)
            return QDir(file).removeRecursively() ? QString() : QStringLiteral("some entries could not be removed");
        // Handles plain files and links, including links to folders; QFile removes the link and
        // leaves its target.
        QFile f(file);
        return f.remove() ? QString() : f.errorString();
    };
    const QString failure = co_await runOffThread(remove);
    if (!failure.isEmpty())
        co_return ToolResult::error(QStringLiteral("Could not delete ") + argument + QStringLiteral(": ") + failure);
    co_return textResult(QStringLiteral("Deleted ") + m_root.relativeOf(*path) + u'.');
}

} // namespace kv
