/*
 * Turns a call's "action" argument into docker or docker compose command lines for one project and
 * turns their output into text results. execute() is the centre: it refuses what the agent or
 * project may not do, resolves the given container against the project's own listing, runs the
 * command and words the result. Commands go through docker(), which adds the working folder,
 * limits and socket before handing them to the injected runner; compose() puts the compose file in
 * front and then uses docker() too. projectContainers() is the gate that keeps other projects'
 * containers out, by means of the labels that compose puts on them. The precheck, tier and
 * permission methods describe the same call before it runs, so their wording and limits have to
 * stay in step with execute().
 */
#include "tools/docker/docker_tool.h"

#include "tools/output_trimmer.h"
#include "tools/project/command_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

namespace kv {

namespace {

// The first character has to be a letter or digit, so an option such as "--all" can't get in where
// docker expects a name. Empty text fails as well, which execute() uses to detect a missing
// container.
bool isName(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9_.-]*")));
    return pattern.match(text).hasMatch();
}

bool isTrue(const ToolArgs &args, const char *key)
{
    // A value of another type, such as the string "true", counts as false instead of making
    // get<bool>() throw.
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString firstLines(const QString &text, int count)
{
    // Text with fewer lines than count comes back whole, and empty text stays empty.
    return text.split(QLatin1Char('\n')).mid(0, count).join(QLatin1Char('\n'));
}

// The run passed in only supplies the metadata; the text may come from elsewhere, as after
// compose_up, where it is rendered from a later ps.
ToolResult plain(QString text, const ProcessOutput &run)
{
    ToolResult result;
    result.content = std::move(text);
    result.meta = run.meta();
    return result;
}

// The exit code alone isn't enough: a run that was stopped by its limit or by a cancel doesn't
// count as success, whatever code it carries.
bool succeeded(const ProcessOutput &run)
{
    return run.exitCode == 0 && !run.timedOut && !run.cancelled;
}

// Sorts failures by what the user can do about them. The middle three concern docker itself;
// "other" covers a non-zero exit, a timeout or a cancel, which the exec action treats as a result
// instead of a failure.
enum class Trouble { none, notInstalled, socketDenied, daemonDown, other };

Trouble troubleOf(const ProcessOutput &run)
{
    if (run.exitCode == 127)
        return Trouble::notInstalled;
    // Lowercased once so the match ignores docker's capitalisation; the phrases compared below
    // must therefore be written in lower case.
    const QString err = run.stderr.toLower();
    if (err.contains(QLatin1String("permission denied while trying to connect to the docker api")))
        return Trouble::socketDenied;
    // These texts are tested before the exit code, so a run whose stderr holds one of them counts
    // as daemonDown even if it exited with 0.
    for (const char *sign : {"cannot connect to the docker daemon", "failed to connect to the docker api",
                             "is the docker daemon running", "docker daemon is not running"}) {
        if (err.contains(QLatin1String(sign)))
            return Trouble::daemonDown;
    }
    return succeeded(run) ? Trouble::none : Trouble::other;
}

// The failure of a finished run, first match wins; absent when it succeeded.
std::optional<ToolResult> checkFailure(const ProcessOutput &run, const QString &what = QStringLiteral("docker"))
{
    QString text;
    switch (troubleOf(run)) {
    case Trouble::none:
        return std::nullopt;
    case Trouble::notInstalled:
        text = QStringLiteral("docker is not installed, or not on PATH (looked in /usr/local/bin and /usr/bin).");
        break;
    case Trouble::socketDenied:
        text = QStringLiteral("The app is not allowed to reach the Docker socket. Add your user to the docker group "
                              "(sudo usermod -aG docker $USER), log in again and try again.");
        break;
    case Trouble::daemonDown:
        text = QStringLiteral("Docker is not running. Start it (sudo systemctl start docker) and try again.");
        break;
    case Trouble::other:
        // A timeout is named before a cancel, so a run with both flags set is reported as timed
        // out.
        if (run.timedOut) {
            text = what + QStringLiteral(" timed out. TIMEOUT");
        } else if (run.cancelled) {
            text = what + QStringLiteral(" was cancelled.");
        } else {
            // Docker's own message is preferred, cut to six lines; the exit code is named only
            // when the cleaned output is empty.
            text = firstLines(OutputTrimmer::clean(run.combined()), 6);
            if (text.isEmpty())
                text = what + QStringLiteral(" exited with ") + QString::number(run.exitCode);
        }
        break;
    }
    return ToolResult::error(text, run.meta());
}

// The actions that name one container.
const QStringList &containerActions()
{
    // execute() consults this list twice: first to demand a container name, later to reject
    // unknown actions. The static lifetime lets it hold a reference to the list across its
    // suspension points.
    static const QStringList actions{QStringLiteral("logs"),  QStringLiteral("inspect"), QStringLiteral("exec"),
                                     QStringLiteral("start"), QStringLiteral("stop"),    QStringLiteral("restart")};
    return actions;
}

QStringList composePsArguments()
{
    return {QStringLiteral("ps"), QStringLiteral("--format"), QStringLiteral("json")};
}

// The "Names" of the first entry that matches.
template<typename Match>
std::optional<QString> firstName(const DockerEntries &entries, Match match)
{
    // Entries are tried in docker's order and the first match wins. The result is the container's
    // name whatever field was matched, so callers can look up by ID or service and still pass
    // docker a name.
    for (const auto &entry : entries) {
        if (match(entry))
            return DockerOutput::text(entry, "Names");
    }
    return std::nullopt;
}

QString lastPathElement(const QString &path)
{
    // Cleaning drops a trailing slash, without which the result would be empty: "/srv/shop/"
    // becomes "/srv/shop" and gives "shop". With no slash at all, lastIndexOf gives -1 and the
    // whole text is returned.
    const QString clean = QDir::cleanPath(path);
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

// Expects root to be cleaned already; only file is cleaned here, which also resolves "..":
// "/srv/shop/../other/c.yml" becomes "/srv/other/c.yml" and is not inside "/srv/shop".
bool inside(const QString &file, const QString &root)
{
    const QString clean = QDir::cleanPath(file);
    // The slash after root keeps sibling folders apart: "/srv/shop2/c.yml" starts with "/srv/shop"
    // but not with "/srv/shop/". A root that already ends in a slash, as "/" does, gets no second
    // one.
    return clean.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

} // namespace

// The actions a read-only agent may use; defaultTiers() lets them run without asking, so an action
// that alters anything doesn't belong here.
const QStringList DockerTool::kReadActions{QStringLiteral("ps"), QStringLiteral("logs"), QStringLiteral("inspect"),
                                           QStringLiteral("compose_ps")};
// These are left out of the schema and refused by unavailable() for a read-only agent, and need
// the user's consent otherwise. A new action has to be entered in one of the two lists to be
// offered at all.
const QStringList DockerTool::kChangeActions{QStringLiteral("exec"),    QStringLiteral("start"),
                                             QStringLiteral("stop"),    QStringLiteral("restart"),
                                             QStringLiteral("compose_up"), QStringLiteral("compose_down")};

// The project's containers together with the run that listed them. An empty containers can also
// mean that the run failed; output tells the two cases apart.
struct DockerTool::Listing {
    DockerEntries containers;
    ProcessOutput output;
};

QString DockerKeys::composeFile(const QString &projectRoot)
{
    // The path is part of the key as it is given, so reading and writing the setting must spell
    // the project path the same way.
    return QStringLiteral("docker.composeFile.") + projectRoot;
}

QString DockerKeys::socket()
{
    return QStringLiteral("docker.socket");
}

DockerTool::DockerTool(std::optional<QString> projectRoot, std::optional<QString> composeFile,
                       std::optional<QString> socket, bool readOnlyProject, bool modelHostIsThisMachine,
                       DockerRunner runProcess)
    : m_projectRoot(std::move(projectRoot)),
      m_composeFile(std::move(composeFile)),
      m_socket(std::move(socket)),
      m_readOnlyProject(readOnlyProject),
      m_modelHostIsThisMachine(modelHostIsThisMachine),
      m_runProcess(std::move(runProcess))
{
}

// A container belongs to the project if its compose working folder is the project root itself, or
// if one of its compose files lies anywhere below that root. A container without these labels,
// such as one from a plain docker run, never matches.
bool DockerTool::belongsToProject(const DockerEntry &entry, const QString &projectRoot)
{
    static const QString workingDir = QStringLiteral("com.docker.compose.project.working_dir");
    static const QString configFiles = QStringLiteral("com.docker.compose.project.config_files");
    const QString root = QDir::cleanPath(projectRoot);
    // config_files may itself hold commas: the pieces without "=" after it are more of its files.
    bool inConfigFiles = false;
    // Labels arrive as one "key=value,key=value" text. With root "/srv/shop" and
    // "com.docker.compose.project.config_files=/etc/base.yml,/srv/shop/dev.yml", the first piece
    // sets inConfigFiles but lies outside; the second has no "=", still counts as a config file
    // and gives true.
    for (const QString &piece : DockerOutput::text(entry, "Labels").split(QLatin1Char(','))) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0) {
            if (inConfigFiles && !piece.trimmed().isEmpty() && inside(piece.trimmed(), root))
                return true;
            continue;
        }
        const QString key = piece.left(eq).trimmed();
        const QString value = piece.mid(eq + 1).trimmed();
        // Each piece with an "=" sets this anew, so pieces after a different label are no longer
        // taken for compose files.
        inConfigFiles = key == configFiles;
        if (key == workingDir && !value.isEmpty() && QDir::cleanPath(value) == root)
            return true;
        if (inConfigFiles && !value.isEmpty() && inside(value, root))
            return true;
    }
    return false;
}

QString DockerTool::name() const
{
    return QStringLiteral("docker");
}

QString DockerTool::description() const
{
    if (m_readOnlyProject)
        return QStringLiteral("Read-only Docker for this project's compose stack only: ps, logs, inspect, compose_ps.");
    return QStringLiteral(
        "Docker for this project's compose stack only (containers from other projects are not visible). Read: ps, "
        "logs, inspect, compose_ps. Change (the user confirms each): exec, start, stop, restart, compose_up, "
        "compose_down. Removing containers or images is not available.");
}

// Only "action" is marked as required, because the other arguments depend on it; execute() checks
// for container and cmd itself. Leaving out the change actions here just keeps them from being
// offered: the refusal itself comes from unavailable().
ToolArgs DockerTool::parameters() const
{
    const auto prop = [](const char *type, const char *description) {
        return ToolArgs{{"type", type}, {"description", description}};
    };
    ToolArgs actions = ToolArgs::array();
    for (const QString &a : kReadActions)
        actions.push_back(a.toStdString());
    if (!m_readOnlyProject) {
        for (const QString &a : kChangeActions)
            actions.push_back(a.toStdString());
    }
    ToolArgs props = ToolArgs::object();
    props["action"] = ToolArgs{{"type", "string"}, {"enum", actions}};
    props["container"] = prop("string", "Container name or id (logs, inspect, exec, start, stop, restart; a compose "
                                        "service name also works)");
    props["all"] = prop("boolean", "ps: include stopped containers");
    props["tail"] = prop("integer", "logs: lines from the end (default 100, max 1000)");
    props["since"] = prop("string", "logs: e.g. 10m, 2h, or an RFC3339 time");
    if (!m_readOnlyProject) {
        props["cmd"] = prop("string", "exec: shell command to run inside the container");
        props["services"] = ToolArgs{{"type", "array"},
                                     {"items", ToolArgs{{"type", "string"}}},
                                     {"description", "compose_up: services to start (default all)"}};
        props["build"] = prop("boolean", "compose_up: build images first");
    }
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"action"}}};
}

// Gives the reason for refusing a call, or nothing if it may go on. A read-only agent's exec is
// passed over because unavailable() refuses it anyway, and execute() asks the guard again before
// it runs the command.
std::optional<QString> DockerTool::precheck(const ToolArgs &arguments) const
{
    // A command the guard blocks is refused before anyone is asked, as run_command does.
    if (m_readOnlyProject || actionOf(arguments) != QLatin1String("exec"))
        return std::nullopt;
    return CommandGuard::blockedReason(argString(arguments, "cmd"));
}

QString DockerTool::actionOf(const ToolArgs &arguments) const
{
    return argString(arguments, "action");
}

TierMap DockerTool::defaultTiers() const
{
    // The empty key covers a call with an empty action, which execute() answers with an error
    // without starting docker. Actions in neither list, such as "rm", get no entry and are refused
    // there too.
    TierMap tiers{{QString(), Tier::allow}};
    for (const QString &a : kReadActions)
        tiers.emplace_back(a, Tier::allow);
    for (const QString &a : kChangeActions)
        tiers.emplace_back(a, Tier::ask);
    return tiers;
}

// Builds the command line shown for consent, so it has to follow what execute() will run. The
// container appears as the caller wrote it; an ID prefix or service name is resolved to a
// container name only in execute().
QCoro::Task<QString> DockerTool::permissionDetail(ToolArgs arguments) const
{
    const QString action = actionOf(arguments);
    const QString container = argString(arguments, "container");
    if (action == QLatin1String("exec")) {
        const QString cmd = argString(arguments, "cmd");
        // Written as a JSON string, the command keeps its limits visible: quotes and line breaks
        // inside it are escaped, so echo "hi" is shown as "echo \"hi\"".
        co_return QStringLiteral("docker exec ") + container + QStringLiteral(" sh -c ")
            + QString::fromStdString(dumpJson(ToolArgs(cmd.toStdString())));
    }
    if (action == QLatin1String("start") || action == QLatin1String("stop") || action == QLatin1String("restart"))
        co_return QStringLiteral("docker ") + action + QLatin1Char(' ') + container;
    if (action == QLatin1String("compose_up")) {
        QString detail = composeDescription() + QStringLiteral(" up -d");
        if (isTrue(arguments, "build"))
            detail += QStringLiteral(" --build");
        // A missing or empty list adds no names, which to compose means all services.
        if (const auto services = arguments.find("services");
            services != arguments.end() && services->is_array() && !services->empty()) {
            QStringList names;
            for (const auto &s : *services)
                names << jsonText(s);
            detail += QLatin1Char(' ') + names.join(QLatin1Char(' '));
        }
        if (m_modelHostIsThisMachine)
            detail += QStringLiteral("\n\nWarning: the model server runs on this computer; Docker and the model "
                                     "compete for memory.");
        co_return detail;
    }
    if (action == QLatin1String("compose_down"))
        co_return composeDescription() + QStringLiteral(" down");
    co_return QStringLiteral("docker ") + action;
}

bool DockerTool::sessionAllowable(const ToolArgs &arguments) const
{
    // One "for this session" must not cover whatever command comes next: only normal ones qualify.
    if (actionOf(arguments) == QLatin1String("exec"))
        return CommandGuard::classify(argString(arguments, "cmd")) == CommandRisk::normal;
    // The other actions carry no free command text, so there is no command to classify.
    return true;
}

std::chrono::milliseconds DockerTool::timeout() const
{
    return std::chrono::seconds(120);
}

// Keep these values in step with the limits execute() passes to compose() for up and down; a
// smaller one here would allow the call less time than its own run.
std::chrono::milliseconds DockerTool::timeout(const ToolArgs &arguments) const
{
    const QString action = actionOf(arguments);
    if (action == QLatin1String("compose_up"))
        return std::chrono::seconds(600);
    if (action == QLatin1String("compose_down"))
        return std::chrono::seconds(300);
    return timeout();
}

QCoro::Task<ProcessOutput> DockerTool::docker(QStringList arguments, CancellationTokenPtr cancel,
                                              std::chrono::seconds limit) const
{
    // Common settings for all docker runs, compose ones included. The capture limit of 4194304
    // bytes is 4 MiB.
    RunProcessOptions options;
    options.cancel = std::move(cancel);
    options.cwd = m_projectRoot;
    options.maxCaptureBytes = 4194304;
    options.timeout = limit;
    if (m_socket && !m_socket->isEmpty())
        options.environment = QMap<QString, QString>{{QStringLiteral("DOCKER_HOST"), QStringLiteral("unix://") + *m_socket}};
    co_return co_await m_runProcess(QStringLiteral("docker"), std::move(arguments), std::move(options));
}

QCoro::Task<ProcessOutput> DockerTool::compose(QStringList arguments, CancellationTokenPtr cancel,
                                               std::chrono::seconds limit) const
{
    QStringList full{QStringLiteral("compose")};
    // The file option belongs to compose itself and has to stand before the subcommand, as in
    // "compose -f /srv/shop/compose.yml up -d".
    if (const auto path = composePath())
        full << QStringLiteral("-f") << *path;
    full << arguments;
    co_return co_await docker(std::move(full), std::move(cancel), limit);
}

// Looked up afresh on each call, so a compose file added while the tool exists is found. A
// configured path wins and is returned without checking that it exists.
std::optional<QString> DockerTool::composePath() const
{
    if (m_composeFile && !m_composeFile->isEmpty())
        return m_composeFile;
    if (!m_projectRoot)
        return std::nullopt;
    // The order decides when several are present: with both docker-compose.yml and compose.yaml in
    // the folder, the first is used. isFile() passes over a folder of that name.
    for (const char *candidate : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
        const QString path = QDir(*m_projectRoot).filePath(QLatin1String(candidate));
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

QString DockerTool::composeDescription() const
{
    // Uses the same lookup as compose(), so the text shown for consent names the file that will be
    // used.
    QString text = QStringLiteral("docker compose");
    if (const auto path = composePath())
        text += QStringLiteral(" -f ") + *path;
    return text;
}

// Needs m_projectRoot to be set, which execute() makes sure of before its first call. Containers
// are acted on only by names found here, so this filter is what limits the tool to the project.
QCoro::Task<DockerTool::Listing> DockerTool::projectContainers(CancellationTokenPtr cancel) const
{
    // Stopped containers are always requested: start has to find them, ps counts them, and stop
    // reads the status afterwards.
    const QStringList arguments{QStringLiteral("ps"), QStringLiteral("-a"), QStringLiteral("--format"),
                                QStringLiteral("{{json .}}")};
    Listing listing;
    listing.output = co_await docker(arguments, std::move(cancel));
    if (succeeded(listing.output)) {
        for (auto &entry : DockerOutput::parseJsonLines(listing.output.stdout)) {
            if (belongsToProject(entry, *m_projectRoot))
                listing.containers.push_back(std::move(entry));
        }
    }
    co_return listing;
}

// Makes a fresh listing so the caller can correct the name, with services in brackets, as in
// "Available: shop-web-1 (web), shop-db-1 (db)."
QCoro::Task<ToolResult> DockerTool::notInProject(QString container) const
{
    const Listing listing = co_await projectContainers(nullptr);
    QString text = QStringLiteral("No container ") + quoted(container)
        + QStringLiteral(" in this project's stack. The Docker tool only sees containers started from the project's "
                         "compose file. ");
    if (listing.containers.empty()) {
        text += QStringLiteral("None are running for this project.");
    } else {
        QStringList names;
        for (const auto &entry : listing.containers) {
            QString item = DockerOutput::text(entry, "Names");
            if (const auto service = serviceOf(entry))
                item += QStringLiteral(" (") + *service + QLatin1Char(')');
            names << item;
        }
        text += QStringLiteral("Available: ") + names.join(QStringLiteral(", ")) + QLatin1Char('.');
    }
    co_return ToolResult::error(text);
}

std::optional<QString> DockerTool::unavailable(const ToolArgs &arguments) const
{
    const QString action = actionOf(arguments);
    // In read-only mode this also catches unknown actions and "rm", so such an agent gets this
    // answer and not the later, more specific ones.
    if (!m_readOnlyProject || kReadActions.contains(action))
        return std::nullopt;
    return QStringLiteral("This agent has read-only Docker; ") + quoted(action) + QStringLiteral(" is not available.");
}

// Checks run from cheap to costly: permission, project and container name first, then the actions
// that need no container, then the command guard, and only then the listing that resolves the
// container. The arguments are taken by value because a coroutine's reference parameters could
// dangle once it has suspended.
QCoro::Task<ToolResult> DockerTool::execute(ToolArgs arguments, ToolContext context)
{
    const QString action = actionOf(arguments);
    const CancellationTokenPtr cancel = context.cancel;

    if (const auto answer = unavailable(arguments))
        co_return ToolResult::error(*answer);
    // From here on m_projectRoot may be dereferenced, which projectContainers() relies on.
    if (!m_projectRoot) {
        co_return ToolResult::error(QStringLiteral("The Docker tool works on the chat's project only. Attach a project "
                                                   "folder with a compose file first."));
    }
    const QString container = argString(arguments, "container").trimmed();
    const QStringList &needsContainer = containerActions();
    if (needsContainer.contains(action) && !isName(container))
        co_return ToolResult::error(QStringLiteral("container is required"));

    if (action == QLatin1String("ps")) {
        const Listing listing = co_await projectContainers(cancel);
        // Must come before the empty-list answers, or a stopped daemon would be reported as a
        // project without containers.
        if (auto failure = checkFailure(listing.output))
            co_return *failure;
        const bool all = isTrue(arguments, "all");
        DockerEntries shown;
        for (const auto &entry : listing.containers) {
            // Without "all", only the exact state "running" is shown; a paused container, for
            // example, is left out.
            if (all || DockerOutput::text(entry, "State") == QLatin1String("running"))
                shown.push_back(entry);
        }
        if (!shown.empty())
            co_return plain(DockerOutput::renderRows(shown), listing.output);
        if (listing.containers.empty()) {
            co_return plain(QStringLiteral("No containers belong to this project (") + lastPathElement(*m_projectRoot)
                                + QStringLiteral("). Start the stack with compose_up."),
                            listing.output);
        }
        // Reached only without "all", when the project has containers but none is running. Three
        // exited ones give "No running containers for this project; 3 stopped".
        co_return plain(QStringLiteral("No running containers for this project; %1 stopped (pass all: true to list "
                                       "them).")
                            .arg(listing.containers.size()),
                        listing.output);
    }

    if (action == QLatin1String("compose_ps")) {
        // Without this check compose() would leave out the file option, and docker compose would
        // search by itself, parent folders included.
        if (!composePath()) {
            co_return ToolResult::error(QStringLiteral("No compose file found in the project (docker-compose.yml / "
                                                       "compose.yml). Set one in Settings → Tools → Docker."));
        }
        const ProcessOutput run = co_await compose(composePsArguments(), cancel);
        if (auto failure = checkFailure(run, QStringLiteral("docker compose ps")))
            co_return *failure;
        co_return plain(DockerOutput::renderComposePs(run.stdout), run);
    }

    if (action == QLatin1String("compose_up")) {
        if (!composePath())
            co_return ToolResult::error(QStringLiteral("No compose file found in the project. Set one in Settings → "
                                                       "Tools → Docker."));
        QStringList services;
        if (const auto list = arguments.find("services"); list != arguments.end() && list->is_array()) {
            for (const auto &s : *list) {
                const QString service = jsonText(s);
                // The names follow the options on the command line, so one that looks like an
                // option must not pass. A single bad name refuses the whole call before anything
                // is started.
                if (!isName(service))
                    co_return ToolResult::error(QStringLiteral("bad service name"));
                services << service;
            }
        }
        // Detached mode makes the command return once the containers are started; attached, it
        // would follow their logs until the time limit.
        QStringList up{QStringLiteral("up"), QStringLiteral("-d")};
        if (isTrue(arguments, "build"))
            up << QStringLiteral("--build");
        up << services;
        const ProcessOutput run = co_await compose(up, cancel, std::chrono::seconds(600));
        if (auto failure = checkFailure(run, QStringLiteral("docker compose up")))
            co_return *failure;
        // Up prints progress, not state, so the table comes from a second run. It gets no
        // cancellation token, since the stack has already changed by now; the result still carries
        // the metadata of up.
        const ProcessOutput ps =
            co_await compose(composePsArguments(), nullptr);
        QString text = DockerOutput::renderComposePs(ps.stdout);
        if (m_modelHostIsThisMachine)
            text += QStringLiteral("\n\nWarning: the model server runs on this computer as well; Docker and the model "
                                   "compete for memory.");
        co_return plain(text, run);
    }

    if (action == QLatin1String("compose_down")) {
        if (!composePath())
            co_return ToolResult::error(QStringLiteral("No compose file found in the project."));
        // Without a volumes option, down leaves the stack's named volumes in place.
        const QStringList down{QStringLiteral("down")};
        const ProcessOutput run = co_await compose(down, cancel, std::chrono::seconds(300));
        if (auto failure = checkFailure(run, QStringLiteral("docker compose down")))
            co_return *failure;
        const QString out = firstLines(OutputTrimmer::clean(run.combined()), 12);
        co_return plain(out.isEmpty() ? QStringLiteral("Stack stopped.") : out, run);
    }

    // Known removal actions get a reason and a way forward instead of "Unknown action".
    if (action == QLatin1String("rm") || action == QLatin1String("prune") || action == QLatin1String("rmi")) {
        co_return ToolResult::error(QStringLiteral("Removing containers, images or volumes is not available from the "
                                                   "tool. Ask the user to run it by hand."));
    }

    // Past this point the action is one of those in containerActions().
    if (!needsContainer.contains(action))
        co_return ToolResult::error(QStringLiteral("Unknown action ") + quoted(action) + QLatin1Char('.'));

    QString cmd;
    if (action == QLatin1String("exec")) {
        cmd = argString(arguments, "cmd");
        // The blank test uses a trimmed copy; the command itself is passed on exactly as written.
        if (cmd.trimmed().isEmpty())
            co_return ToolResult::error(QStringLiteral("cmd is required"));
        if (const auto reason = CommandGuard::blockedReason(cmd))
            co_return ToolResult::error(QStringLiteral("Refused: ") + *reason
                                        + QStringLiteral(". Ask the user to run it by hand if it is really needed."));
    }

    // The remaining actions act on one project container, found by name, ID prefix or service.
    const Listing listing = co_await projectContainers(cancel);
    if (auto failure = checkFailure(listing.output))
        co_return *failure;
    // Three passes, from most to least specific: "shop-web-1" is found by name, "3f2a" by the
    // start of an ID, "web" by its service. For a service with several containers, the first one
    // listed is taken.
    std::optional<QString> target = firstName(listing.containers, [&container](const DockerEntry &e) {
        return DockerOutput::text(e, "Names") == container;
    });
    if (!target) {
        target = firstName(listing.containers, [&container](const DockerEntry &e) {
            return DockerOutput::text(e, "ID").startsWith(container);
        });
    }
    if (!target)
        target = firstName(listing.containers, [&container](const DockerEntry &e) { return serviceOf(e) == container; });
    if (!target)
        co_return co_await notInProject(container);
    const QString name = *target;

    if (action == QLatin1String("logs")) {
        qint64 lines = 100;
        // A missing or non-numeric tail keeps 100, as does a number without an integer form. The
        // clamp then turns 0 into 1 and 5000 into 1000.
        if (const auto tail = arguments.find("tail"); tail != arguments.end() && tail->is_number())
            lines = jsonInteger(*tail).value_or(100);
        lines = std::clamp<qint64>(lines, 1, 1000);
        const QString since = argString(arguments, "since").trimmed();
        // Limits the characters only; whether the value makes sense is left to docker. "10m"
        // passes, while "10 minutes" fails because of the space.
        static const QRegularExpression sincePattern(
            QRegularExpression::anchoredPattern(QStringLiteral(R"([0-9A-Za-z:.+\-TZ]+)")));
        if (!since.isEmpty() && !sincePattern.match(since).hasMatch())
            co_return ToolResult::error(QStringLiteral("since must be a duration like 10m or a timestamp"));
        QStringList args{QStringLiteral("logs"), QStringLiteral("--tail"), QString::number(lines),
                         QStringLiteral("--timestamps")};
        if (!since.isEmpty())
            args << QStringLiteral("--since") << since;
        args << name;
        const ProcessOutput run = co_await docker(args, cancel);
        if (auto failure = checkFailure(run))
            co_return *failure;
        // docker logs replays the container's stdout and stderr on the matching streams, so both
        // are needed for the full log.
        const QString out = run.combined().trimmed();
        co_return plain(out.isEmpty() ? QStringLiteral("(no log output)") : out, run);
    }

    if (action == QLatin1String("inspect")) {
        const QStringList args{QStringLiteral("inspect"), name};
        const ProcessOutput run = co_await docker(args, cancel);
        if (auto failure = checkFailure(run))
            co_return *failure;
        // Don't return the raw stdout here: docker inspect lists the container's environment
        // values in it.
        co_return plain(DockerOutput::renderInspect(run.stdout), run);
    }

    if (action == QLatin1String("exec")) {
        // The command is one argument after "-c", so the shell inside the container parses it and
        // no quoting is needed here. The image has to contain sh.
        const QStringList args{QStringLiteral("exec"), name, QStringLiteral("sh"), QStringLiteral("-c"), cmd};
        const ProcessOutput run = co_await docker(args, cancel, std::chrono::seconds(60));
        // Only trouble with docker itself ends here as a plain failure. Trouble::other goes on, so
        // the command's output and exit code are still returned. For these three kinds
        // checkFailure() always has a value, so it can be dereferenced.
        if (const Trouble trouble = troubleOf(run); trouble == Trouble::notInstalled
            || trouble == Trouble::socketDenied || trouble == Trouble::daemonDown)
            co_return *checkFailure(run);
        const QString out = OutputTrimmer::clean(run.combined());
        ToolResult result = plain((out.isEmpty() ? QStringLiteral("(no output)") : out)
                                      + QStringLiteral("\n\nexit code ") + QString::number(run.exitCode)
                                      + (run.timedOut ? QStringLiteral(" · TIMEOUT") : QString()),
                                  run);
        // plain() leaves this unset; a failing command is marked as an error but keeps its full
        // output.
        result.isError = run.exitCode != 0 || run.timedOut;
        co_return result;
    }

    // start, stop, restart
    const QStringList args{action, name};
    const ProcessOutput run = co_await docker(args, cancel);
    if (auto failure = checkFailure(run, QStringLiteral("docker ") + action))
        co_return *failure;
    // These commands print little more than the name, so the new status is read from a fresh
    // listing. If that fails or the container is gone, the plain "Done" text below is used, since
    // the action itself succeeded.
    const Listing after = co_await projectContainers(nullptr);
    for (const auto &entry : after.containers) {
        if (DockerOutput::text(entry, "Names") == name)
            co_return plain(name + QStringLiteral(": ") + DockerOutput::text(entry, "Status"), run);
    }
    co_return plain(QStringLiteral("Done: ") + action + QLatin1Char(' ') + name, run);
}

// Answers false whenever it can't tell: no URL, an invalid one, one without a host part, or a
// machine without a name.
bool modelHostIsThisMachine(const std::optional<QString> &serverBaseUrl)
{
    if (!serverBaseUrl)
        return false;
    const QUrl url(*serverBaseUrl, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    // Covers the IPv6 loopback address both with and without its brackets.
    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1")
        || host == QLatin1String("[::1]"))
        return true;
    const QString machine = QSysInfo::machineHostName().toLower();
    if (machine.isEmpty())
        return false;
    if (host == machine)
        return true;
    // Compares just the part before the first dot, so "studio.local" in the URL matches a machine
    // that calls itself "studio".
    const QString label = host.section(QLatin1Char('.'), 0, 0);
    return !label.isEmpty() && label == machine.section(QLatin1Char('.'), 0, 0);
}

} // namespace kv
