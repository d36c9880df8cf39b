/*
 * Assembles the tools for one reply or agent run by appending them to a vector in a fixed order.
 * Settings are read first and decide which web, project, browser, docker, database and notes tools
 * join; the caller's own tools come last. Some steps are conditional on a project root, a log root
 * or a probe of the machine. A name filter then runs over the finished list, and the order of what
 * remains is kept.
 */
#include "tools/assembly/tool_set.h"

#include "core/platform/git_info.h"
#include "core/platform/secret_store.h"
#include "tools/db/db_pool.h"
#include "tools/db/db_tools.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/browser/browser_snapshot_tool.h"
#include "tools/docker/docker_availability.h"
#include "tools/docker/docker_tool.h"
#include "tools/git/git_tool.h"
#include "tools/notes/notes_tools.h"
#include "tools/project/project_tools.h"
#include "tools/test_runner/test_runner_tool.h"
#include "tools/tool_settings.h"
#include "tools/web/fetch_url_tool.h"
#include "tools/web/web_search_setup.h"

#include <QRegularExpression>

namespace kv {

namespace {

void append(std::vector<std::shared_ptr<Tool>> &tools, std::vector<std::shared_ptr<Tool>> more)
{
    for (auto &tool : more)
        tools.push_back(std::move(tool));
}

// Takes its arguments by value because a coroutine can outlive the caller's temporaries across
// co_await. It reads the settings again through the reader, so a failing read here fails the whole
// build.
QCoro::Task<std::shared_ptr<Tool>> makeDockerTool(SettingsReader readSettings, ToolSetOptions options)
{
    const SettingsMap settings = co_await readSettings();
    // Blank and missing settings both become nullopt: "  /run/x.sock " gives "/run/x.sock", while
    // "   " gives nullopt. The lambda refers to the local settings map and must not outlive this
    // coroutine.
    const auto setting = [&settings](const QString &key) -> std::optional<QString> {
        const QString value = settings.value(key).trimmed();
        return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    };
    // The compose file is stored per project, so without a project root there is no key to look
    // up.
    const auto composeFile = options.projectRoot ? setting(DockerKeys::composeFile(*options.projectRoot)) : std::nullopt;
    co_return std::make_shared<DockerTool>(options.projectRoot, composeFile, setting(DockerKeys::socket()),
                                           options.readOnlyProject, modelHostIsThisMachine(options.serverBaseUrl),
                                           &runProcess);
}

// The command and framework are stored under keys derived from the project root. A blank command
// becomes nullopt, and so does a framework that is blank or "auto", so the tool sees one form of
// "not chosen".
QCoro::Task<std::shared_ptr<Tool>> makeTestRunnerTool(SettingsReader readSettings, QString projectRoot)
{
    const SettingsMap settings = co_await readSettings();
    const QString command = settings.value(TestRunnerKeys::command(projectRoot)).trimmed();
    const QString framework = settings.value(TestRunnerKeys::framework(projectRoot)).trimmed();
    co_return std::make_shared<TestRunnerTool>(
        projectRoot, command.isEmpty() ? std::nullopt : std::optional<QString>(command),
        framework.isEmpty() || framework == u"auto" ? std::nullopt : std::optional<QString>(framework));
}

} // namespace

QCoro::Task<std::vector<std::shared_ptr<Tool>>> buildToolRegistry(SettingsReader readSettings,
                                                                  std::shared_ptr<const SecretStore> secrets,
                                                                  ToolSetOptions options)
{
    std::vector<std::shared_ptr<Tool>> tools;
    const SettingsMap settings = co_await readSettings();
    const ToolSettings toolSettings = ToolSettings::fromMap(settings);

    // web_search, when its chosen provider is configured.
    if (auto webSearch = co_await makeWebSearchTool(toolSettings, secrets))
        tools.push_back(std::move(webSearch));

    // fetch_url, always: a new client per call, one host gate for the whole process.
    tools.push_back(std::make_shared<FetchUrlTool>(toolSettings.fetchMaxTokens, defaultWebClientMaker(),
                                                   HostGate::instance()));

    if (options.projectRoot) {
        const QStringList extraReadable = options.logRoot ? QStringList{*options.logRoot} : QStringList{};
        append(tools, projectTools(*options.projectRoot, extraReadable, options.readOnlyProject));
        // git, only in a repository; run_tests follows.
        bool repository = false;
        try {
            repository = (co_await GitInfo::read(*options.projectRoot)).isRepository;
        } catch (const std::exception &) {
            // An unreadable .git file is no repository git could work in either.
        }
        // The repository flag is settled before this point because a failed read must skip git
        // alone; run_tests is added either way.
        if (repository)
            tools.push_back(std::make_shared<GitTool>(*options.projectRoot, options.readOnlyProject, 400));
        tools.push_back(co_await makeTestRunnerTool(readSettings, *options.projectRoot));
    }

    // browser_snapshot, with a log root: screenshots go into the conversation's log folder.
    if (options.logRoot) {
        // The sidecar is shared by the whole process, so this assignment replaces the Node path
        // left by an earlier build. A missing setting resets it to nullopt, which makes the
        // sidecar search for node itself.
        BrowserSidecar *sidecar = BrowserSidecar::instance();
        sidecar->configuredNodePath =
            settings.contains(QStringLiteral("browser.nodePath"))
            ? std::optional<QString>(settings.value(QStringLiteral("browser.nodePath"))) : std::nullopt;
        const QString logRoot = *options.logRoot;
        BrowserSnapshotTool::ScreenshotDir folderOf = [logRoot](QString id) -> QCoro::Task<QString> {
            // Characters outside the listed set become underscores, so an id cannot add path
            // separators: "chat/7:a" yields the folder name "chat_7_a".
            static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
            co_return logRoot + QLatin1Char('/') + id.replace(unsafe, QStringLiteral("_"));
        };
        tools.push_back(std::make_shared<BrowserSnapshotTool>(sidecar, std::move(folderOf)));
    }

    // docker, when the client was on the tool path at the process's first look.
    const auto docker = options.docker ? options.docker : DockerAvailability::instance();
    if (co_await docker->available())
        tools.push_back(co_await makeDockerTool(readSettings, options));

    // db_query, db_schema and db_execute, when a connection applies or there is a project.
    append(tools, dbToolsFor(settings, secrets, &dbPool(), options.projectRoot, options.readOnlyProject));

    // Opening the notes folder may throw; catching it here keeps the tools gathered so far.
    try {
        const NotesStore store = co_await NotesStore::forApp(options.projectRoot);
        append(tools, notesTools(std::make_shared<const NotesStore>(store)));
    } catch (const std::exception &) {
        // Without a notes folder the reply simply has no notes tools.
    }

    if (options.createFile)
        tools.push_back(options.createFile);
    if (options.spawnAgent)
        tools.push_back(options.spawnAgent);

    // Filtering comes last so that it also covers createFile and spawnAgent. An absent set keeps
    // everything, while a present but empty set removes every tool.
    if (options.only) {
        std::erase_if(tools, [&only = *options.only](const std::shared_ptr<Tool> &tool) {
            return !only.contains(tool->name());
        });
    }
    co_return tools;
}

} // namespace kv
