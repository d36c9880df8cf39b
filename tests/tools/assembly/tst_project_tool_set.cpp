/*
 * Builds the tool list with buildToolRegistry under different options and settings and compares
 * the names it returns, so both the choice of tools and their order are pinned. Each test fills a
 * ToolSetOptions, feeds settings through settingsOf and waits for the build with waitTask. Some
 * tests go on to execute a returned tool, or hand the list to a ToolRegistry, to see that the
 * options reached the tool itself. The browser sidecar instance is shared by the whole process, so
 * the node path a build leaves there is visible to later builds.
 */
#include "core/platform/secret_store.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/assembly/tool_set.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/docker/docker_availability.h"
#include "tools/permission_resolver.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// A tool with nothing but a name, enough to see where a tool passed in through the options lands
// in the list.
class StubTool : public Tool {
public:
    explicit StubTool(QString name) : m_name(std::move(name)) {}
    QString name() const override { return m_name; }
    QString description() const override { return {}; }
    ToolArgs parameters() const override { return ToolArgs::object(); }
    QCoro::Task<ToolResult> execute(ToolArgs, ToolContext) override { co_return ToolResult{}; }

private:
    QString m_name;
};

// These lists are about the other tools: docker counts as not installed.
std::shared_ptr<DockerAvailability> noDocker()
{
    // The probe is replaced by one that answers at once, so the result does not depend on the
    // machine running the test.
    return std::make_shared<DockerAvailability>([]() -> QCoro::Task<bool> { co_return false; });
}

SettingsReader settingsOf(SettingsMap map)
{
    // The map is captured by value and copied out on each call, so one reader can be asked
    // repeatedly and gives the same settings.
    return [map]() -> QCoro::Task<SettingsMap> { co_return map; };
}

// Keeps the order of the list, so comparing the result also checks where each tool stands.
QStringList namesOf(const std::vector<std::shared_ptr<Tool>> &tools)
{
    QStringList out;
    for (const auto &t : tools)
        out.append(t->name());
    return out;
}

} // namespace

class TestProjectToolSet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void withoutAProject()
    {
        ToolSetOptions options;
        options.docker = noDocker();
        options.createFile = std::make_shared<StubTool>("create_file");
        options.spawnAgent = std::make_shared<StubTool>("spawn_agent");
        options.logRoot = "/tmp/logs";
        const auto tools = waitTask(buildToolRegistry(settingsOf({}), nullptr, options));
        QCOMPARE(namesOf(tools), (QStringList{"fetch_url", "browser_snapshot", "notes_read", "notes_write",
                                              "notes_search", "create_file", "spawn_agent"}));
        // Has to come before the next build, which changes the same shared instance.
        QCOMPARE(BrowserSidecar::instance()->configuredNodePath, std::nullopt);

        // Each build hands the browser the node program of the settings, as stored.
        (void)waitTask(buildToolRegistry(settingsOf({{"browser.nodePath", " /opt/node/bin/node "}}), nullptr, options));
        // The spaces around the path are still there: nothing on the way to the sidecar trims it.
        QCOMPARE(BrowserSidecar::instance()->configuredNodePath, std::optional<QString>(" /opt/node/bin/node "));
    }

    void withAProject()
    {
        TempDir project;
        ToolSetOptions options;
        options.docker = noDocker();
        // An untidy spelling of the same folder; the note written below must still land in the
        // project.
        options.projectRoot = project.path() + "/./";
        const auto tools = waitTask(buildToolRegistry(settingsOf({}), nullptr, options));
        // The position counts below: with fetch_url at 0, notes_write is at index 13.
        QCOMPARE(namesOf(tools), (QStringList{"fetch_url", "list_files", "read_file", "search_files", "write_file",
                                              "edit_file", "delete_path", "run_command", "run_tests", "db_query",
                                              "db_schema", "db_execute", "notes_read", "notes_write", "notes_search"}));

        // The project notes live in this project.
        const ToolResult wrote = waitTask(
            tools[13]->execute(ToolArgs{{"topic", "arch"}, {"content", "layers"}}, ToolContext{}));
        // "layers" has 6 letters, so the 7 bytes reported are one more than the content passed in.
        // The bare topic "arch" is reported under "project/".
        QCOMPARE(wrote.content, QString("Wrote project/arch (7 bytes)."));
        QVERIFY(project.exists(".korvane/notes/arch.md"));
    }

    void readOnlyAndOnly()
    {
        TempDir project;
        ToolSetOptions options;
        options.docker = noDocker();
        options.projectRoot = project.path();
        options.readOnlyProject = true;
        // Compared with the full project list, write_file, edit_file, delete_path, run_command and
        // db_execute are gone. run_tests and notes_write stay.
        QCOMPARE(namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))),
                 (QStringList{"fetch_url", "list_files", "read_file", "search_files", "run_tests", "db_query",
                              "db_schema", "notes_read", "notes_write", "notes_search"}));

        // The filter can only narrow the list. run_command is named but already removed by
        // readOnlyProject, which is still set, and create_file is named but no such tool was
        // passed in. The order stays that of the list, so read_file comes first.
        options.only = QSet<QString>{"notes_search", "read_file", "run_command", "create_file"};
        QCOMPARE(namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))),
                 (QStringList{"read_file", "notes_search"}));
    }

    // The test runner takes its framework and command from the project's settings; blanks and "auto" are none.
    void testRunnerSettings()
    {
        TempDir project;
        ToolSetOptions options;
        options.docker = noDocker();
        options.projectRoot = project.path();
        options.only = QSet<QString>{"run_tests"};
        // The setting keys end in the project path, so each project has its own values.
        const auto unset = waitTask(buildToolRegistry(
            settingsOf({{"tests.command." + project.path(), "  "}, {"tests.framework." + project.path(), "auto"}}),
            nullptr, options));
        QCOMPARE(namesOf(unset), QStringList{"run_tests"});
        // With both settings counted as none the tool has to detect a runner itself, and the new
        // folder holds nothing to detect.
        QVERIFY(waitTask(unset[0]->execute(ToolArgs::object(), ToolContext{})).content.startsWith("Error: No test runner detected"));

        const auto set = waitTask(buildToolRegistry(
            settingsOf({{"tests.command." + project.path(), " echo ok "}, {"tests.framework." + project.path(), " custom "}}),
            nullptr, options));
        // Shows both values trimmed, without running anything. The command goes to the shell as
        // one argument after -c; the word after it is what the shell takes as $0.
        QCOMPARE(waitTask(set[0]->permissionDetail(ToolArgs::object())), QString("/bin/sh -c echo ok korvane"));
    }

    // git follows the project tools only in a repository (also from a subfolder); an agent limited
    // to read_file and git gets the read-only git, offering only the reading actions.
    void gitInRepositoriesOnly()
    {
        TempDir project;
        project.mkdir("src");
        ToolSetOptions options;
        options.projectRoot = project.path();
        options.docker = noDocker();
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("git"));

        // A HEAD file inside .git is all this test needs for the folder to count as a repository.
        project.write(".git/HEAD", "ref: refs/heads/main\n");
        for (const QString &root : {project.path(), project.filePath("src")}) {
            options.projectRoot = root;
            const QStringList names = namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options)));
            // Only the first 11 names matter here: git stands between run_command and run_tests.
            QCOMPARE(names.mid(0, 11), (QStringList{"fetch_url", "list_files", "read_file", "search_files", "write_file",
                                                    "edit_file", "delete_path", "run_command", "git", "run_tests",
                                                    "db_query"}));
        }

        options.projectRoot = project.path();
        options.readOnlyProject = true;
        options.only = QSet<QString>{"read_file", "git"};
        const auto tools = waitTask(buildToolRegistry(settingsOf({}), nullptr, options));
        QCOMPARE(namesOf(tools), (QStringList{"read_file", "git"}));
        const ToolArgs actions = tools[1]->parameters()["properties"]["action"]["enum"];
        QCOMPARE(QString::fromStdString(actions.dump()),
                 QString(R"(["status","diff","log","blame","show","branch"])"));
        QVERIFY(!tools[1]->parameters()["properties"].contains("paths"));
        // Called directly, without the registry and its permission questions, so the refusal comes
        // from the tool itself.
        const ToolResult commit =
            waitTask(tools[1]->execute(ToolArgs{{"action", "commit"}, {"message", "m"}}, ToolContext{}));
        QCOMPARE(commit.content, QString(R"(Error: This agent has read-only git; "commit" is not available.)"));

        // Dispatched with every action asked, the refusal comes without a question: no answer
        // to one could make it run.
        struct Counting : PermissionResolver {
            // Counts the questions and answers them positively, so a commit that still fails was
            // not stopped by a declined question.
            int asked = 0;
            QCoro::Task<PermissionAnswer> answer(PermissionRequest) override
            {
                ++asked;
                co_return PermissionAnswer{true, true};
            }
        };
        const auto counting = std::make_shared<Counting>();
        // These two settings make a git call ask first; otherwise a count of 0 would prove nothing
        // about the commit.
        ToolRegistry registry(tools, {{"tools.approval", "manual"}, {"tools.tier.git", "ask"}});
        ToolContext context;
        context.resolver = counting;
        const ToolResult refused = waitTask(registry.dispatch(
            ToolCall{"call_c", "git", R"({"action":"commit","message":"m"})"}, context));
        QCOMPARE(refused.content, QString(R"(Error: This agent has read-only git; "commit" is not available.)"));
        QCOMPARE(counting->asked, 0);
        const ToolResult status = waitTask(registry.dispatch(ToolCall{"call_s", "git", R"({"action":"status"})"}, context));
        // The counter runs on from the commit, so 1 means that status asked and commit did not.
        QCOMPARE(counting->asked, 1);
        // Only the absence of the refusal is checked, because .git holds nothing but HEAD here and
        // git's own answer is left open.
        QVERIFY(!status.content.contains("read-only"));
    }

    // The database tools follow docker and precede the notes tools: without a project only when a
    // global connection is configured.
    void databaseTools()
    {
        ToolSetOptions options;
        options.docker = std::make_shared<DockerAvailability>([]() -> QCoro::Task<bool> { co_return true; });
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("db_query"));

        // This connection has no projectPath, which is what makes it global.
        const SettingsMap global{{"db.connections", R"([{"id":"g","name":"main","driver":"sqlite","file":"/x.db"}])"},
                                 {"db.destructive", "1"}};
        QCOMPARE(namesOf(waitTask(buildToolRegistry(settingsOf(global), nullptr, options))),
                 (QStringList{"fetch_url", "docker", "db_query", "db_schema", "db_execute", "notes_read",
                              "notes_write", "notes_search"}));
        // Bound to another folder, it does not apply here.
        const SettingsMap elsewhere{{"db.connections", R"([{"id":"p","driver":"sqlite","projectPath":"/elsewhere"}])"}};
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf(elsewhere), nullptr, options))).contains("db_query"));

        TempDir project;
        options.projectRoot = project.path();
        const QStringList names = namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options)));
        // In a project the database tools are offered even with no connection configured.
        QCOMPARE(names.mid(names.indexOf("docker")),
                 (QStringList{"docker", "db_query", "db_schema", "db_execute", "notes_read", "notes_write",
                              "notes_search"}));
        options.readOnlyProject = true;
        const QStringList readOnly = namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options)));
        QVERIFY(readOnly.contains("db_schema"));
        QVERIFY(!readOnly.contains("db_execute"));
    }

    void settingsFailureFailsTheBuild()
    {
        const SettingsReader broken = []() -> QCoro::Task<SettingsMap> {
            // The co_return below makes this lambda a coroutine. The exception is therefore kept
            // in the task and thrown again where the task is awaited, not where the reader is
            // called.
            throw std::runtime_error("database is locked");
            co_return SettingsMap{};
        };
        // The exception must arrive with its type intact; a build that fell back to empty settings
        // would fail here.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(buildToolRegistry(broken, nullptr, {})));
    }
};

QTEST_GUILESS_MAIN(TestProjectToolSet)
#include "tst_project_tool_set.moc"
