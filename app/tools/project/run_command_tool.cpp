/*
 * Runs one shell command line in the project folder and reports its output and exit code. Before a
 * run, the command can be checked, classed as normal or dangerous and described for the permission
 * prompt; these steps all rest on CommandGuard, so they judge the same text by the same rules.
 * execute() then refuses blocked commands itself, limits the run time, passes the command to a
 * login shell through runProcess() and turns each way a run can end into a ToolResult.
 */
#include "tools/project/run_command_tool.h"

#include "tools/output_trimmer.h"
#include "tools/process_runner.h"
#include "tools/project/command_guard.h"
#include "tools/project/project_tool_support.h"

#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace kv {

RunCommandTool::RunCommandTool(ProjectRoot root, int defaultTimeoutSeconds, std::optional<QString> shell)
    : m_root(std::move(root)), m_defaultTimeout(defaultTimeoutSeconds), m_shell(std::move(shell))
{
}

QString RunCommandTool::defaultShell()
{
    if (QFileInfo::exists(QStringLiteral("/bin/zsh")))
        return QStringLiteral("/bin/zsh");
    // getpwuid() may find no entry, and the entry may hold an empty shell, so both are tested
    // before use. The string belongs to the C library and is copied at once.
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_shell && *entry->pw_shell)
        return QString::fromLocal8Bit(entry->pw_shell);
    return QStringLiteral("/bin/sh");
}

QString RunCommandTool::name() const
{
    return QStringLiteral("run_command");
}

QString RunCommandTool::description() const
{
    return QStringLiteral("Run a shell command in the project folder (zsh, your PATH), e.g. npm install, npm run build, "
                          "composer install, php artisan migrate. The user confirms each command. Output is trimmed; "
                          "the full log is kept.");
}

ToolArgs RunCommandTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["command"] = projecttools::property("string", "The command line to run");
    props["timeout_seconds"] = projecttools::property("integer", "Default 300, max 1800");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"command"}}};
}

std::optional<QString> RunCommandTool::precheck(const ToolArgs &arguments) const
{
    return CommandGuard::blockedReason(argString(arguments, "command"));
}

// The word returned here is a key of defaultTiers(); the two must stay spelled alike. A normal
// command gives the empty key.
QString RunCommandTool::actionOf(const ToolArgs &arguments) const
{
    return CommandGuard::classify(argString(arguments, "command"), m_root.path()) == CommandRisk::dangerous
        ? QStringLiteral("dangerous")
        : QString();
}

TierMap RunCommandTool::defaultTiers() const
{
    return {{QString(), Tier::ask}, {QStringLiteral("dangerous"), Tier::ask}};
}

QCoro::Task<QString> RunCommandTool::permissionDetail(ToolArgs arguments) const
{
    const QString command = argString(arguments, "command");
    QString detail;
    if (CommandGuard::classify(command, m_root.path()) == CommandRisk::dangerous)
        detail = QStringLiteral("DESTRUCTIVE: this deletes or rewrites data.\n\n");
    // The folder and the full command are shown, so the reader sees where it will run as well as
    // what.
    detail += QStringLiteral("cd ") + m_root.path() + u'\n';
    // Says up front that there is more than one line to read, however far the box scrolls.
    if (const qsizetype lines = lineCount(command); lines > 1)
        detail += QStringLiteral("%1 lines:\n").arg(lines);
    co_return detail + command;
}

qsizetype RunCommandTool::lineCount(const QString &command)
{
    // Trimmed first because execute() trims too: a newline at the end of the argument does not
    // make a one-line command count as two.
    return CommandGuard::lines(command.trimmed()).size();
}

bool RunCommandTool::sessionAllowable(const ToolArgs &arguments) const
{
    // A command of several lines is asked every time: a later line is easy to miss.
    const QString command = argString(arguments, "command");
    return CommandGuard::classify(command, m_root.path()) == CommandRisk::normal && lineCount(command) == 1;
}

bool RunCommandTool::startsConfinedPrograms(const ToolArgs &) const
{
    return true;
}

// The largest limit a call may ask for, not the one of a given call, which execute() passes to
// runProcess().
std::chrono::milliseconds RunCommandTool::timeout() const
{
    return std::chrono::seconds(kMaxSeconds);
}

QCoro::Task<ToolResult> RunCommandTool::execute(ToolArgs arguments, ToolContext context)
{
    const QString command = argString(arguments, "command").trimmed();
    if (command.isEmpty())
        co_return ToolResult::error(QStringLiteral("command is required"));
    // precheck() makes the same test, but it is repeated so that a refusal does not depend on
    // precheck() having been called.
    if (const auto reason = CommandGuard::blockedReason(command))
        co_return ToolResult::error(QStringLiteral("Refused: ") + *reason
                                    + QStringLiteral(". Ask the user to run it by hand if it is really needed."));
    // The default is clamped as well as the argument: 0 becomes 5 seconds and 7200 becomes 1800.
    const qint64 seconds = std::clamp<qint64>(argInt(arguments, "timeout_seconds", m_defaultTimeout), kMinSeconds,
                                              kMaxSeconds);

    RunProcessOptions options;
    options.cancel = context.cancel;
    options.cwd = m_root.path();
    // TERM=dumb tells programs that the terminal has no colours or cursor control, which keeps
    // escape sequences out of the log.
    options.environment = QMap<QString, QString>{{QStringLiteral("TERM"), QStringLiteral("dumb")}};
    options.timeout = std::chrono::seconds(seconds);
    options.confinement = confinementFor(context, m_root.path());
    // The command is a single argument, so quoting, pipes and line breaks are left to the shell.
    // With -l the shell reads the login profile, where PATH is often set.
    const QStringList shellArguments{QStringLiteral("-lc"), command};
    const ProcessOutput run = co_await runProcess(m_shell.value_or(defaultShell()), shellArguments, options);

    const ToolMeta meta = run.meta();
    const QString out = OutputTrimmer::clean(run.combined());
    const QString heading = QStringLiteral("$ ") + command + u'\n';

    // These two endings are handled before the exit code is looked at, and both keep the output
    // gathered so far.
    if (run.timedOut)
        co_return ToolResult::error(heading + QStringLiteral("TIMEOUT after %1s.\n").arg(seconds) + out, meta);
    if (run.cancelled)
        co_return ToolResult::error(heading + QStringLiteral("Cancelled by the user.\n") + out, meta);
    ToolResult result;
    result.content = heading + (out.isEmpty() ? QStringLiteral("(no output)") : out)
        + QStringLiteral("\n\nexit code %1").arg(run.exitCode);
    // Any non-zero code marks an error, even where a program uses it as an answer, such as grep
    // returning 1 for no match.
    result.isError = run.exitCode != 0;
    result.meta = meta;
    co_return result;
}

} // namespace kv
