/*
 * Runs a fixed set of git actions for the model inside one project folder. execute checks the
 * arguments, builds a git command line and turns the output into an answer; paths go through
 * safePath, and refs through safeRef. Each git process is started by git(), which adds the
 * environment, the configuration overrides, the confinement and the time limit. permissionDetail
 * describes a call from the same arguments that execute reads, so the two have to change together.
 * A read-only project is offered the reading actions alone, and execute refuses the others.
 */
#include "tools/git/git_tool.h"

#include "tools/process_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

namespace kv {

namespace {

ToolArgs property(const char *type, const char *description)
{
    return ToolArgs{{"type", type}, {"description", description}};
}

// Absent or null counts as absent; anything else is the value's text form.
bool present(const ToolArgs &args, const char *key)
{
    return args.is_object() && args.contains(key) && !args[key].is_null();
}

// Strict on purpose of the flags it serves: the string "true" or the number 1 gives false, so
// force and all need a real JSON true.
bool flag(const ToolArgs &args, const char *key)
{
    return present(args, key) && args[key].is_boolean() && args[key].get<bool>();
}

// An absent value gives nullopt, which lets the caller choose its default with value_or. A value
// of another type throws, and execute does not catch it, so the exception reaches whoever awaits
// the task.
std::optional<qint64> number(const ToolArgs &args, const char *key)
{
    if (!present(args, key))
        return std::nullopt;
    if (!args[key].is_number())
        throw std::runtime_error(std::string(key) + " must be a number");
    return jsonInteger(args[key]);
}

// Nothing inside the text is escaped, so this is for messages shown to a reader and not for
// building arguments.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString indented(const QStringList &entries)
{
    QStringList lines;
    for (const QString &entry : entries)
        lines << QStringLiteral("  ") + entry;
    return lines.join(QLatin1Char('\n'));
}

// The exit code alone does not decide: a run that timed out or was cancelled counts as failed
// whatever code it left.
bool succeeded(const ProcessOutput &run)
{
    return run.exitCode == 0 && !run.timedOut && !run.cancelled;
}

// A timeout replaces what git had printed so far, since half an output would hide the cause.
// Otherwise git's own words are used, and a silent failure still says something, such as "git
// exited with 128".
ToolResult failed(const ProcessOutput &run)
{
    QString text = run.combined().trimmed();
    if (run.timedOut)
        text = QStringLiteral("git timed out. TIMEOUT");
    else if (text.isEmpty())
        text = QStringLiteral("git exited with ") + QString::number(run.exitCode);
    return ToolResult::error(text, run.meta());
}

// Passes on the run's meta as failed does, so a success and a failure carry the same details.
ToolResult answer(QString text, const ProcessOutput &run)
{
    ToolResult result;
    result.content = std::move(text);
    result.meta = run.meta();
    return result;
}

// Shared by the status action and status(), as GitStatus::parse reads just this format. Without
// --branch the lines with branch, upstream and ahead/behind would be absent.
QStringList statusArguments()
{
    return {QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")};
}

const QString kRefOutside = QStringLiteral("ref names a path outside the project folder");

ToolResult refused(const QString &text)
{
    return ToolResult::error(text);
}

QString trimmedEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

} // namespace

// cleanPath drops a trailing slash and resolves ".." parts. safePath compares cleaned paths with
// this root as text, so both must have the same form.
GitTool::GitTool(QString projectRoot, bool readOnlyProject, int maxDiffLines)
    : m_projectRoot(QDir::cleanPath(projectRoot)), m_readOnlyProject(readOnlyProject), m_maxDiffLines(maxDiffLines)
{
}

// This list and the next feed the schema, the default tiers and the read-only check. A new action
// also needs its branch in execute, and a changing one its entries in permissionDetail and
// hooksOf.
const QStringList &GitTool::readingActions()
{
    static const QStringList actions{QStringLiteral("status"), QStringLiteral("diff"),  QStringLiteral("log"),
                                     QStringLiteral("blame"),  QStringLiteral("show"),  QStringLiteral("branch")};
    return actions;
}

const QStringList &GitTool::changingActions()
{
    static const QStringList actions{QStringLiteral("stage"), QStringLiteral("commit"), QStringLiteral("checkout"),
                                     QStringLiteral("stash"), QStringLiteral("push")};
    return actions;
}

QStringList GitTool::offeredActions() const
{
    return m_readOnlyProject ? readingActions() : readingActions() + changingActions();
}

QString GitTool::name() const
{
    return QStringLiteral("git");
}

QString GitTool::description() const
{
    if (m_readOnlyProject)
        return QStringLiteral("Read-only git for the project folder: status, diff, log, blame, show, branch.");
    return QStringLiteral("Git for the project folder. Read: status, diff, log, blame, show, branch. Write (the user "
                          "confirms each): stage, commit, checkout, stash, push.");
}

ToolArgs GitTool::parameters() const
{
    // Built from offeredActions, so the schema of a read-only project does not name a changing
    // action. A call may still name one, which is why execute asks unavailable again.
    ToolArgs actions = ToolArgs::array();
    for (const QString &action : offeredActions())
        actions.push_back(action.toStdString());
    ToolArgs props = ToolArgs::object();
    props["action"] = ToolArgs{{"type", "string"}, {"enum", actions}};
    props["path"] = property("string", "Limit diff/log/blame to this path (relative to the project)");
    props["ref"] = property("string", "Commit, branch or range for diff/show/checkout");
    props["staged"] = property("boolean", "diff: show the staged changes instead of the working tree");
    props["n"] = property("integer", "log: number of commits (default 20)");
    props["start"] = property("integer", "blame: first line");
    props["end"] = property("integer", "blame: last line");
    if (!m_readOnlyProject) {
        props["paths"] = ToolArgs{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "stage: files to add"}};
        props["all"] = property("boolean", "stage: add every change");
        props["message"] = property("string", "commit / stash: message");
        props["create"] = property("boolean", "checkout: create the branch");
        props["force"] = property("boolean", "checkout: proceed with a dirty working tree");
        props["pop"] = property("boolean", "stash: pop instead of push");
    }
    // Just the action is required here, because the other needs differ by action; execute checks
    // them, such as a path for blame or a message for commit.
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"action"}}};
}

QString GitTool::actionOf(const ToolArgs &arguments) const
{
    return argString(arguments, "action");
}

// Push is the one changing action that starts at deny: it sends commits to a remote, while the
// others work on the local repository.
TierMap GitTool::defaultTiers() const
{
    TierMap tiers{{QString(), Tier::allow}};
    for (const QString &action : readingActions())
        tiers.emplace_back(action, Tier::allow);
    for (const QString &action : changingActions())
        tiers.emplace_back(action, action == QLatin1String("push") ? Tier::deny : Tier::ask);
    return tiers;
}

// Push waits for a remote and gets 120 seconds. execute hands the same limit to git(), so a change
// here has to be made there too.
std::chrono::milliseconds GitTool::timeout(const ToolArgs &arguments) const
{
    if (actionOf(arguments) == QLatin1String("push"))
        return std::chrono::seconds(120);
    return timeout();
}

QStringList GitTool::pathArguments() const
{
    return {QStringLiteral("path")};
}

// Gives the path relative to the project root, or nullopt when it is blank, starts with a dash or
// lies outside. With the root /work/app, "src/../a.c" gives "a.c", "/work/app" gives "." and
// "../x" gives nullopt.
std::optional<QString> GitTool::safePath(const QString &path) const
{
    const QString trimmed = path.trimmed();
    // git would read a leading dash as an option.
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('-')))
        return std::nullopt;
    const QString joined =
        QDir::cleanPath(QDir::isAbsolutePath(trimmed) ? trimmed : m_projectRoot + QLatin1Char('/') + trimmed);
    if (joined == m_projectRoot)
        return QStringLiteral(".");
    // The slash at the end matters: without it /work/app2/x would pass as lying inside /work/app.
    // A root of "/" already ends with one and must not get a second.
    const QString prefix = m_projectRoot.endsWith(QLatin1Char('/')) ? m_projectRoot : m_projectRoot + QLatin1Char('/');
    if (!joined.startsWith(prefix))
        return std::nullopt;
    return joined.mid(prefix.size());
}

// A ref stands before any "--" on the command line, so one with a leading dash would be taken for
// an option. "HEAD~2", "main..dev" and "HEAD:src/a.c" pass; whether the path in the last one
// belongs to the project is left to refLeavesProject. An empty ref is refused, so diff, where it
// is optional, tests for that first.
bool GitTool::safeRef(const QString &ref)
{
    if (ref.isEmpty() || ref.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : ref) {
        if (c.isSpace() || QStringLiteral(";&|`$").contains(c))
            return false;
    }
    return true;
}

namespace {
constexpr std::chrono::milliseconds kGitLimit = std::chrono::seconds(60);
} // namespace

// The arguments make no difference: the actions all run git, and git() confines it unless the call
// was approved on the sheet.
bool GitTool::startsConfinedPrograms(const ToolArgs &) const
{
    return true;
}

// Puts the global options in front of the subcommand, because git takes -c and -C as its own only
// there. The output comes back unjudged, and the caller decides with succeeded.
QCoro::Task<ProcessOutput> GitTool::git(QStringList arguments, CancellationTokenPtr cancel,
                                        std::chrono::milliseconds limit, Mode mode, bool approvedOnSheet) const
{
    RunProcessOptions options;
    // Hooks, filters and fsmonitor commands are the project's code: confined unless the user approved the call.
    if (!approvedOnSheet)
        options.confinement = Confinement{m_projectRoot};
    options.cancel = std::move(cancel);
    options.timeout = limit;
    // Never wait for a password: a push that wants credentials fails at once with git's own text.
    options.environment = QMap<QString, QString>{
        {QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")},
        {QStringLiteral("GIT_SSH_COMMAND"), QStringLiteral("ssh -o BatchMode=yes")},
        {QStringLiteral("GIT_ASKPASS"), QString()},
        {QStringLiteral("GIT_PAGER"), QStringLiteral("cat")},
    };
    // Files in the project can configure programs for git to run (a planted bare repository's config,
    // an fsmonitor, hooks): none of them runs unless the user agreed to a change.
    QStringList head{QStringLiteral("--no-pager"),
                     QStringLiteral("-c"),
                     QStringLiteral("color.ui=false"),
                     QStringLiteral("-c"),
                     QStringLiteral("core.fsmonitor=false"),
                     QStringLiteral("-c"),
                     QStringLiteral("safe.bareRepository=explicit")};
    // /dev/null is not a folder, so git finds no hook in it. Changing runs leave the hooks path
    // alone, and hooksNote lists beforehand what they will start.
    if (mode == Mode::reading) {
        // Even status writes the index and would run post-index-change.
        head << QStringLiteral("-c") << QStringLiteral("core.hooksPath=/dev/null");
    }
    // git starts in the project root, which is what makes the relative paths from safePath point
    // at the right files.
    head << QStringLiteral("-C") << m_projectRoot;
    co_return co_await runProcess(QStringLiteral("git"), head + arguments, std::move(options));
}

// Collects each text in a ref that git could take as a path, under any way of splitting a range.
// "main:a..dev:b" gives "a..dev:b" for the whole text, then "a" and "b" for its two halves.
// Listing a reading git would not use costs at most a refusal, while a missed one would leave a
// path unchecked.
QStringList GitTool::refPaths(const QString &ref)
{
    // git tries a range split at ".." (or "...") first and the whole text as one name after; both count.
    QStringList names{ref};
    // Moving on by one character finds overlapping dots as well, so each possible split is tried.
    for (qsizetype at = ref.indexOf(QLatin1String("..")); at >= 0; at = ref.indexOf(QLatin1String(".."), at + 1)) {
        names << ref.left(at) << ref.mid(at + 2);
        // For three dots the right side starts one character later: "a...b" first gives "a" and
        // ".b", and here "b".
        if (ref.mid(at + 2, 1) == QLatin1String("."))
            names << ref.mid(at + 3);
    }
    QStringList paths;
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String(":/")))
            continue; // a search of commit messages
        // A colon inside braces belongs to a date or a search and starts no path:
        // "HEAD@{10:30}:a.c" gives "a.c", not "30}:a.c". A closing brace without an opening one
        // leaves the depth at 0.
        int depth = 0;
        for (qsizetype i = 0; i < name.size(); ++i) {
            const QChar c = name.at(i);
            if (c == QLatin1Char('{'))
                ++depth;
            else if (c == QLatin1Char('}') && depth > 0)
                --depth;
            else if (c == QLatin1Char(':') && depth == 0) {
                QString path = name.mid(i + 1);
                // ":N:path" names a stage of the index.
                static const QRegularExpression stage(QStringLiteral("^[0-3]:"));
                // ":2:src/a.c" gives "src/a.c". The stage number counts only when the ref begins
                // with the colon; in "main:2:x" the path is "2:x".
                if (i == 0 && stage.match(path).hasMatch())
                    path = path.mid(2);
                // The first colon outside braces ends the search, as later ones are part of the
                // path. The path may be empty, as in "HEAD:", which names the whole top folder.
                paths << path;
                break;
            }
        }
    }
    return paths;
}

// In a ref, a path starting with "./" or "../" counts from the current folder, which is the
// project, and any other from the top of the repository. With the top at /r and the project at
// /r/app, "app/x" and "./x" are inside, while "x" means /r/x and is outside. An empty path means
// the top itself, so it passes only when the top lies in the project.
bool GitTool::refPathInside(const QString &path, const QString &topLevel) const
{
    const bool fromHere = path == QLatin1String(".") || path == QLatin1String("..")
        || path.startsWith(QLatin1String("./")) || path.startsWith(QLatin1String("../"));
    // git names its top with links resolved; the project folder is compared the same way.
    const auto real = [](const QString &folder) {
        // canonicalFilePath is empty for a folder that does not exist; the cleaned text then
        // stands in for it.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
    };
    const QString root = real(m_projectRoot);
    const QString joined = QDir::cleanPath((fromHere ? root : real(topLevel)) + QLatin1Char('/') + path);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return joined == root || joined.startsWith(prefix);
}

// The ref is taken by value so that the coroutine keeps its own copy while it waits for git. A ref
// without a path part is answered without starting a process.
QCoro::Task<bool> GitTool::refLeavesProject(QString ref) const
{
    const QStringList paths = refPaths(ref);
    if (paths.isEmpty())
        co_return false;
    const QStringList topArgs{QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")};
    const ProcessOutput top = co_await git(topArgs);
    // Without the top folder the paths cannot be judged, so the answer is yes and the caller
    // refuses the ref.
    if (!succeeded(top))
        co_return true;
    const QString topLevel = top.stdout.trimmed();
    // One path outside is enough, since git might choose that reading of the ref.
    for (const QString &path : paths) {
        if (!refPathInside(path, topLevel))
            co_return true;
    }
    co_return false;
}

// These are candidates; hooksNote keeps those that are installed. Reading actions get an empty
// list, for which hooksNote returns without running git. Changing the commands in execute can
// change which hooks belong here.
QStringList GitTool::hooksOf(const QString &action)
{
    // As git 2.39 runs them for the commands these actions give, in that order.
    const QString index = QStringLiteral("post-index-change"), refs = QStringLiteral("reference-transaction");
    if (action == QLatin1String("commit"))
        return {index, QStringLiteral("pre-commit"), QStringLiteral("prepare-commit-msg"), QStringLiteral("commit-msg"),
                refs, QStringLiteral("post-commit")};
    if (action == QLatin1String("stage"))
        return {index};
    if (action == QLatin1String("checkout") || action == QLatin1String("stash"))
        return {index, refs, QStringLiteral("post-checkout")};
    if (action == QLatin1String("push"))
        return {QStringLiteral("pre-push"), refs};
    return {};
}

// Gives a paragraph to append to the permission text, or an empty string when no listed hook is
// installed or git cannot name the folder. The hooks keep the order of the list passed in.
QCoro::Task<QString> GitTool::hooksNote(QStringList hooks) const
{
    if (hooks.isEmpty())
        co_return QString();
    // Asked the way the commit itself will run, so core.hooksPath counts.
    const QStringList whereArgs{QStringLiteral("rev-parse"), QStringLiteral("--git-path"), QStringLiteral("hooks")};
    // Reading mode would set core.hooksPath to /dev/null, and git would answer with that instead
    // of the folder the change will use.
    const ProcessOutput where = co_await git(whereArgs, {}, std::chrono::seconds(60), Mode::changing);
    if (!succeeded(where))
        co_return QString();
    const QString given = where.stdout.trimmed();
    // git may answer with a relative path such as ".git/hooks". It counts from the project root,
    // where -C put git, and not from this process's own folder.
    const QString folder =
        QDir::cleanPath(QDir::isAbsolutePath(given) ? given : m_projectRoot + QLatin1Char('/') + given);
    QStringList found;
    for (const QString &hook : hooks) {
        const QFileInfo info(folder + QLatin1Char('/') + hook);
        // git does not run a hook file that is not executable, so such a file is not listed.
        if (info.isFile() && info.isExecutable())
            found << hook;
    }
    if (found.isEmpty())
        co_return QString();
    co_return QStringLiteral("\n\nHooks that will run (") + folder + QStringLiteral("): ")
        + found.join(QStringLiteral(", "));
}

// Asked anew each time, because the index and the branch change between calls: commit looks before
// it acts, stage after, and checkout both before and after.
QCoro::Task<GitStatus> GitTool::status() const
{
    const QStringList runArgs = statusArguments();
    const ProcessOutput run = co_await git(runArgs);
    co_return GitStatus::parse(run.stdout);
}

// Builds the text that describes a call, without checking the arguments; bad paths or refs are
// refused later, in execute.
QCoro::Task<QString> GitTool::permissionDetail(ToolArgs arguments) const
{
    const QString action = actionOf(arguments);
    // The command line of a commit does not say what goes into it, so the files staged at this
    // moment are listed as well.
    if (action == QLatin1String("commit")) {
        const GitStatus current = co_await status();
        const QString hooks = co_await hooksNote(hooksOf(action));
        co_return QStringLiteral("git commit -m ") + quoted(argString(arguments, "message"))
            + QStringLiteral("\n\nStaged files:\n")
            + (current.staged.isEmpty() ? QStringLiteral("  (nothing staged)") : indented(current.staged)) + hooks;
    }
    const QString hooks = co_await hooksNote(hooksOf(action));
    if (action == QLatin1String("stage")) {
        // all comes first here because in execute it also wins over the paths.
        if (flag(arguments, "all"))
            co_return QStringLiteral("git add -A") + hooks;
        QStringList paths;
        // The same choice as in execute: an array in paths is used, and the single path counts
        // only without one.
        if (present(arguments, "paths") && arguments["paths"].is_array()) {
            for (const auto &item : arguments["paths"])
                paths << jsonText(item);
        } else if (const QString path = argString(arguments, "path"); !path.isEmpty()) {
            paths << path;
        }
        co_return QStringLiteral("git add -- ") + paths.join(QLatin1Char(' ')) + hooks;
    }
    if (action == QLatin1String("checkout")) {
        co_return QStringLiteral("git checkout ") + (flag(arguments, "create") ? QStringLiteral("-b ") : QString())
            + argString(arguments, "ref")
            + (flag(arguments, "force") ? QStringLiteral("  (working tree is dirty; forced)") : QString()) + hooks;
    }
    if (action == QLatin1String("stash")) {
        if (flag(arguments, "pop"))
            co_return QStringLiteral("git stash pop") + hooks;
        co_return QStringLiteral("git stash push -m ") + quoted(argString(arguments, "message")) + hooks;
    }
    if (action == QLatin1String("push"))
        co_return QStringLiteral("git push") + hooks;
    // Reading actions end here with the bare command, such as "git log".
    co_return QStringLiteral("git ") + action;
}

// Speaks up only in a read-only project, and there for unknown actions too. In other projects an
// unknown action gives nullopt and reaches the last lines of execute.
std::optional<QString> GitTool::unavailable(const ToolArgs &arguments) const
{
    const QString action = actionOf(arguments);
    if (!m_readOnlyProject || readingActions().contains(action))
        return std::nullopt;
    return QStringLiteral("This agent has read-only git; ") + quoted(action) + QStringLiteral(" is not available.");
}

// Each branch follows the same steps: check the arguments, run git, return failed(run) if that
// went wrong, otherwise shape the output. The checks come before the command that changes
// something, so a refused call leaves the repository as it was.
QCoro::Task<ToolResult> GitTool::execute(ToolArgs arguments, ToolContext context)
{
    const QString action = actionOf(arguments);
    const CancellationTokenPtr cancel = context.cancel;
    const bool onSheet = context.approvedOnSheet;
    // Stands before the first git call, so a changing action is refused in a read-only project
    // even when the caller did not ask unavailable beforehand.
    if (const auto answer = unavailable(arguments))
        co_return refused(*answer);

    if (action == QLatin1String("status")) {
        const QStringList runArgs = statusArguments();
        const ProcessOutput run = co_await git(runArgs, cancel, kGitLimit, Mode::reading, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        co_return answer(GitStatus::parse(run.stdout).render(), run);
    }

    if (action == QLatin1String("diff") || action == QLatin1String("log")) {
        // No path means the whole project. A path that is given but not accepted is refused and
        // not dropped, since dropping it would widen the answer to everything.
        std::optional<QString> path;
        if (present(arguments, "path")) {
            path = safePath(argString(arguments, "path"));
            if (!path)
                co_return refused(QStringLiteral("path is outside the project folder"));
        }
        if (action == QLatin1String("diff")) {
            const QString ref = argString(arguments, "ref");
            if (!ref.isEmpty() && !safeRef(ref))
                co_return refused(QStringLiteral("bad ref"));
            const bool staged = flag(arguments, "staged");
            // Comes after safeRef, which needs no process, while this check may run git. An empty
            // ref skips both and compares the working tree, or the index when staged is set.
            if (!ref.isEmpty() && co_await refLeavesProject(ref))
                co_return refused(kRefOutside);
            // Both options keep git from starting diff or conversion programs that the
            // repository's configuration names.
            QStringList args{QStringLiteral("diff"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};
            if (staged)
                args << QStringLiteral("--cached");
            if (!ref.isEmpty())
                args << ref;
            // After "--" git reads the text as a path, even when a branch has the same name.
            if (path)
                args << QStringLiteral("--") << *path;
            const ProcessOutput run = co_await git(args, cancel, kGitLimit, Mode::reading, onSheet);
            if (!succeeded(run))
                co_return failed(run);
            // No output after a successful run means no differences. With staged set and the path
            // src, the answer is "No staged changes in src."
            if (run.stdout.trimmed().isEmpty()) {
                co_return answer(QStringLiteral("No ") + (staged ? QStringLiteral("staged ") : QString())
                                     + QStringLiteral("changes") + (path ? QStringLiteral(" in ") + *path : QString())
                                     + QLatin1Char('.'),
                                 run);
            }
            co_return answer(capGitDiff(run.stdout, QStringLiteral("Call git diff with a path for one file."),
                                        m_maxDiffLines),
                             run);
        }
        // No n gives 20, 0 or a negative number gives 1, and 1000 gives 200.
        const qint64 count = std::clamp<qint64>(number(arguments, "n").value_or(20), 1, 200);
        // The %x09 in the format puts a tab between hash, date, author and subject; the loop below
        // splits there.
        QStringList args{QStringLiteral("log"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                         QStringLiteral("-n"), QString::number(count),
                         QStringLiteral("--format=%h%x09%as%x09%an%x09%s")};
        if (path)
            args << QStringLiteral("--") << *path;
        const ProcessOutput run = co_await git(args, cancel, kGitLimit, Mode::reading, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        QStringList lines;
        for (const QString &line : run.stdout.trimmed().split(QLatin1Char('\n'))) {
            // Splitting an empty output still gives one empty piece. Skipping it keeps the list
            // empty, which the answer below tests.
            if (!line.isEmpty())
                lines << line.split(QLatin1Char('\t')).join(QStringLiteral(" · "));
        }
        co_return answer(lines.isEmpty() ? QStringLiteral("No commits yet.") : lines.join(QLatin1Char('\n')), run);
    }

    if (action == QLatin1String("blame")) {
        // Unlike diff and log, blame cannot do without a path, so a missing one is refused with
        // the same text as one outside.
        const auto path = safePath(argString(arguments, "path"));
        if (!path)
            co_return refused(QStringLiteral("path is required and must be inside the project folder"));
        // Keeps the range valid and short. A start of 100 without an end gives 100 to 160, an end
        // of 9999 is cut to 500, and an end before the start becomes the start.
        const qint64 first = std::clamp<qint64>(number(arguments, "start").value_or(1), 1, 1048576);
        const qint64 last = std::clamp<qint64>(number(arguments, "end").value_or(first + 60), first, first + 400);
        // --line-porcelain repeats the author and the time for each line, which renderGitBlame
        // needs to fill each row.
        const QStringList runArgs{QStringLiteral("blame"), QStringLiteral("--no-textconv"), QStringLiteral("--line-porcelain"), QStringLiteral("-L"),
                                  QString::number(first) + QLatin1Char(',') + QString::number(last), QStringLiteral("--"), *path};
        const ProcessOutput run = co_await git(runArgs, cancel, kGitLimit, Mode::reading, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        co_return answer(renderGitBlame(run.stdout), run);
    }

    if (action == QLatin1String("show")) {
        const QString ref = present(arguments, "ref") ? argString(arguments, "ref") : QStringLiteral("HEAD");
        if (!safeRef(ref))
            co_return refused(QStringLiteral("bad ref"));
        if (co_await refLeavesProject(ref))
            co_return refused(kRefOutside);
        // The message and the statistics come before the first "diff --git" line, so capGitDiff
        // keeps them even when it leaves files out.
        const QStringList runArgs{QStringLiteral("show"),
                                  QStringLiteral("--no-ext-diff"),
                                  QStringLiteral("--no-textconv"),
                                  QStringLiteral("--stat"),
                                  QStringLiteral("--patch"),
                                  QStringLiteral("--format=commit %H%nAuthor: %an <%ae>%nDate: %ad%n%n%s%n%n%b"),
                                  QStringLiteral("--date=short"),
                                  ref};
        const ProcessOutput run = co_await git(runArgs, cancel, kGitLimit, Mode::reading, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        co_return answer(
            capGitDiff(run.stdout, QStringLiteral("Use git diff with ref and path for one file."), m_maxDiffLines), run);
    }

    if (action == QLatin1String("branch")) {
        // The current branch gets a star and the others a blank; the arrow appears only with an
        // upstream, as in "* main -> origin/main".
        const QStringList runArgs{
            QStringLiteral("branch"), QStringLiteral("--list"),
            QStringLiteral("--format=%(HEAD) %(refname:short)%(if)%(upstream:short)%(then) -> %(upstream:short)%(end)")};
        const ProcessOutput run = co_await git(runArgs, cancel, kGitLimit, Mode::reading, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        // Trimmed at the end alone: the first row may begin with the blank that stands for "not
        // current", and losing it would shift that row.
        const QString text = trimmedEnd(run.stdout);
        co_return answer(text.trimmed().isEmpty() ? QStringLiteral("No branches yet.") : text, run);
    }

    if (action == QLatin1String("stage")) {
        QStringList given;
        if (present(arguments, "paths") && arguments["paths"].is_array()) {
            for (const auto &item : arguments["paths"])
                given << jsonText(item);
        } else if (const QString path = argString(arguments, "path"); !path.isEmpty()) {
            given << path;
        }
        QStringList accepted;
        // All the paths are checked before git runs, so one bad path refuses the whole call and
        // nothing is staged halfway.
        for (const QString &path : given) {
            const auto safe = safePath(path);
            if (!safe)
                co_return refused(quoted(path) + QStringLiteral(" is outside the project folder"));
            accepted << *safe;
        }
        const bool all = flag(arguments, "all");
        if (!all && accepted.isEmpty())
            co_return refused(QStringLiteral("Give paths or all: true"));
        // With all the given paths are left out of the command. Otherwise "--" is needed: safePath
        // turns "./-x" into "-x", which git would read as an option without it.
        const QStringList args = all ? QStringList{QStringLiteral("add"), QStringLiteral("-A")}
                                     : QStringList{QStringLiteral("add"), QStringLiteral("--")} + accepted;
        const ProcessOutput run = co_await git(args, cancel, std::chrono::seconds(60), Mode::changing, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        // git add says nothing when it succeeds, so the answer comes from a new status. It counts
        // everything staged, including files staged by earlier calls.
        const GitStatus after = co_await status();
        co_return answer(QStringLiteral("Staged (") + QString::number(after.staged.size()) + QStringLiteral("):\n")
                             + indented(after.staged),
                         run);
    }

    if (action == QLatin1String("commit")) {
        const QString message = argString(arguments, "message").trimmed();
        if (message.isEmpty())
            co_return refused(QStringLiteral("message is required"));
        // Checked before git runs, so the model learns what to do next and no hook starts for a
        // commit that would be empty.
        const GitStatus before = co_await status();
        if (before.staged.isEmpty())
            co_return refused(QStringLiteral("Nothing is staged. Stage files first."));
        // The message is one item of the list, so its blanks, quotes and line breaks stay part of
        // it.
        const QStringList runArgs{QStringLiteral("commit"), QStringLiteral("-m"), message};
        const ProcessOutput run = co_await git(runArgs, cancel, std::chrono::seconds(60), Mode::changing, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        const QStringList headArgs{QStringLiteral("log"), QStringLiteral("-n"), QStringLiteral("1"),
                                   QStringLiteral("--format=%h %s")};
        // Asks for the short hash and subject of the new commit to open the answer; git's own
        // summary follows on the next lines.
        const ProcessOutput head = co_await git(headArgs);
        co_return answer(QStringLiteral("Committed ") + head.stdout.trimmed() + QLatin1Char('\n') + run.stdout.trimmed(),
                         run);
    }

    if (action == QLatin1String("checkout")) {
        const QString ref = argString(arguments, "ref");
        if (!safeRef(ref))
            co_return refused(QStringLiteral("ref is required"));
        const GitStatus before = co_await status();
        // force skips this check and nothing more: git gets no --force, so it still refuses a
        // switch that would overwrite local changes.
        if (!before.isClean() && !flag(arguments, "force")) {
            co_return refused(QStringLiteral("Working tree is dirty (%1 staged, %2 unstaged, %3 untracked). Commit or "
                                             "stash first, or pass force: true.")
                                  .arg(before.staged.size())
                                  .arg(before.unstaged.size())
                                  .arg(before.untracked.size()));
        }
        QStringList args{QStringLiteral("checkout")};
        if (flag(arguments, "create"))
            args << QStringLiteral("-b");
        // The ref alone, never paths: "git checkout ." would throw away every change.
        args << ref << QStringLiteral("--");
        const ProcessOutput run = co_await git(args, cancel, std::chrono::seconds(60), Mode::changing, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        // The branch is read back and not copied from ref, so checking out a tag or a commit
        // reports "HEAD (detached)".
        const GitStatus after = co_await status();
        co_return answer(QStringLiteral("Now on ") + after.branch, run);
    }

    if (action == QLatin1String("stash")) {
        QStringList args{QStringLiteral("stash")};
        // pop takes the latest entry and ignores a message.
        if (flag(arguments, "pop")) {
            args << QStringLiteral("pop");
        } else {
            // Without -u git leaves untracked files in place, so a checkout after this can still
            // be refused because of them. Without a message git writes its own.
            args << QStringLiteral("push");
            if (const QString message = argString(arguments, "message"); !message.isEmpty())
                args << QStringLiteral("-m") << message;
        }
        const ProcessOutput run = co_await git(args, cancel, std::chrono::seconds(60), Mode::changing, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        const QString combined = run.combined();
        co_return answer(combined.isEmpty() ? QStringLiteral("Done.") : combined, run);
    }

    if (action == QLatin1String("push")) {
        // No remote or branch is named, so the repository's own push settings decide where the
        // commits go.
        const QStringList runArgs{QStringLiteral("push")};
        const ProcessOutput run = co_await git(runArgs, cancel, std::chrono::seconds(120), Mode::changing, onSheet);
        if (!succeeded(run))
            co_return failed(run);
        // git push reports on stderr, so stdout alone would leave most of its text out of the
        // answer.
        const QString combined = run.combined();
        co_return answer(combined.isEmpty() ? QStringLiteral("Pushed.") : combined, run);
    }

    // Only projects that allow changes get here, since unavailable has already answered for
    // unknown actions in read-only ones.
    co_return refused(QStringLiteral("Unknown action ") + quoted(action) + QStringLiteral(". Use one of: ")
                      + offeredActions().join(QStringLiteral(", ")) + QLatin1Char('.'));
}

} // namespace kv
