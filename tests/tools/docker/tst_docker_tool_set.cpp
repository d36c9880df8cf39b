/*
 * Checks when the docker tool enters the list built by buildToolRegistry and which settings and
 * options reach it. Each test fills a ToolSetOptions, runs the build to its end with waitTask,
 * then compares tool names or calls the docker tool itself. The first three tests answer the
 * docker question from a Machine, so their result does not depend on the computer. The last one
 * uses the process-wide DockerAvailability and, where docker is on the path, the real client.
 */
#include "service_required.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/assembly/tool_set.h"
#include "tools/docker/docker_availability.h"
#include "tools/docker/docker_tool.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// The map is copied into the closure, so a reader made from a temporary map stays valid. The
// coroutine reads that copy through the closure object, so the reader has to live until its task
// has finished.
SettingsReader settingsOf(SettingsMap map)
{
    return [map]() -> QCoro::Task<SettingsMap> { co_return map; };
}

// Keeps the order of the registry, so comparing with a list checks each tool's position as well as
// its presence.
QStringList namesOf(const std::vector<std::shared_ptr<Tool>> &tools)
{
    QStringList out;
    for (const auto &t : tools)
        out.append(t->name());
    return out;
}

// Answers from a flag the test flips, counting how often it was asked.
struct Machine {
    bool installed = false;
    // Counts runs of the probe, not questions put to DockerAvailability; the gap between the two
    // is what shows that an answer was kept.
    int probes = 0;

    // The probe holds a pointer to this Machine, which must still exist whenever the probe runs.
    // Each call makes a separate DockerAvailability that has not asked yet, while the counter is
    // shared by all of them.
    std::shared_ptr<DockerAvailability> availability()
    {
        return std::make_shared<DockerAvailability>([this]() -> QCoro::Task<bool> {
            ++probes;
            co_return installed;
        });
    }
};

// Gives null when no tool has that name, so a caller that uses the result directly relies on the
// tool being registered.
std::shared_ptr<Tool> byName(const std::vector<std::shared_ptr<Tool>> &tools, const QString &name)
{
    for (const auto &t : tools) {
        if (t->name() == name)
            return t;
    }
    return nullptr;
}

} // namespace

class TestDockerToolSet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void placeAndPresence()
    {
        TempDir project;
        Machine machine;
        machine.installed = true;
        ToolSetOptions options;
        options.docker = machine.availability();
        QCOMPARE(namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))),
                 (QStringList{"fetch_url", "docker", "notes_read", "notes_write", "notes_search"}));
        // A project root adds the file, command and database tools. Docker then stands after
        // run_tests and before db_query instead of right after fetch_url.
        options.projectRoot = project.path();
        QCOMPARE(namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))),
                 (QStringList{"fetch_url", "list_files", "read_file", "search_files", "write_file", "edit_file",
                              "delete_path", "run_command", "run_tests", "docker", "db_query", "db_schema",
                              "db_execute", "notes_read", "notes_write", "notes_search"}));
        // A QSet has no defined order, so the expected read_file before docker can only come from
        // the registry's own order.
        options.only = QSet<QString>{"docker", "read_file"};
        options.readOnlyProject = true;
        const auto agentTools = waitTask(buildToolRegistry(settingsOf({}), nullptr, options));
        QCOMPARE(namesOf(agentTools), (QStringList{"read_file", "docker"}));
        // Index 1 exists here because a failed QCOMPARE above would already have left the test.
        QVERIFY(agentTools[1]->description().startsWith("Read-only Docker"));

        Machine without;
        // Clears the project root, the name filter and the read-only flag, so the missing docker
        // tool can only be due to the probe's answer.
        options = {};
        options.docker = without.availability();
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("docker"));
    }

    // The answer is taken once per process: docker installed later shows up after a restart.
    void answerIsKeptUntilRestart()
    {
        Machine machine;
        ToolSetOptions options;
        options.docker = machine.availability();
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("docker"));
        machine.installed = true;
        QVERIFY(!namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("docker"));
        // Two builds but one probe: both used the same DockerAvailability, so flipping the flag in
        // between changed nothing.
        QCOMPARE(machine.probes, 1);

        options.docker = machine.availability(); // a new process
        QVERIFY(namesOf(waitTask(buildToolRegistry(settingsOf({}), nullptr, options))).contains("docker"));
        QCOMPARE(machine.probes, 2);
    }

    // What the settings and the conversation hand the tool.
    void settingsReachTheTool()
    {
        TempDir project;
        project.write("compose.yml", "services: {}\n");
        Machine machine;
        machine.installed = true;
        ToolSetOptions options;
        options.docker = machine.availability();
        options.projectRoot = project.path();
        options.serverBaseUrl = "http://localhost:1234/v1";
        // The blanks around the path check that it is trimmed, and the entry for /other checks
        // that another project's file is not picked up.
        const SettingsMap settings{{DockerKeys::composeFile(project.path()), "  /cfg/dc.yml  "},
                                   {DockerKeys::composeFile("/other"), "/cfg/other.yml"}};
        QCOMPARE(DockerKeys::composeFile("/home/u/shop"), QString("docker.composeFile./home/u/shop"));
        auto docker = byName(waitTask(buildToolRegistry(settingsOf(settings), nullptr, options)), "docker");
        QCOMPARE(waitTask(docker->permissionDetail({{"action", "compose_up"}})),
                 QString("docker compose -f /cfg/dc.yml up -d\n\nWarning: the model server runs on this computer; "
                         "Docker and the model compete for memory."));

        // A blank setting falls back to the project's own file; a remote model server gives no warning.
        options.serverBaseUrl = "http://gpu-box.example:1234/v1";
        docker = byName(waitTask(buildToolRegistry(settingsOf({{DockerKeys::composeFile(project.path()), "  "}}),
                                                   nullptr, options)),
                        "docker");
        QCOMPARE(waitTask(docker->permissionDetail({{"action", "compose_up"}})),
                 "docker compose -f " + project.filePath("compose.yml") + " up -d");

        // Without a project no compose file is looked up.
        options.projectRoot.reset();
        // The settings still name a compose file for the project, yet the command carries no -f
        // once the root is gone.
        docker = byName(waitTask(buildToolRegistry(settingsOf(settings), nullptr, options)), "docker");
        QCOMPARE(waitTask(docker->permissionDetail({{"action", "compose_down"}})), QString("docker compose down"));
    }

    // The process-wide answer and the real client: the configured socket reaches docker, which finds
    // no engine behind it.
    void realClientThroughTheToolSet()
    {
        const bool onPath = waitTask(which("docker")).has_value();
        // Stands before the requirement below, so the process-wide answer is compared with the
        // path lookup even on a computer without docker.
        QCOMPARE(waitTask(DockerAvailability::instance()->available()), onPath);
        KV_REQUIRE_SERVICE(onPath, "docker", "no docker client on the tool path");
        TempDir project;
        ToolSetOptions options;
        options.projectRoot = project.path();
        // Nothing creates this socket in the new temporary folder, so the outcome is the same
        // whether or not an engine runs on the computer. The blanks again check trimming.
        const SettingsMap settings{{DockerKeys::socket(), " " + project.filePath("missing.sock") + " "}};
        const auto docker = byName(waitTask(buildToolRegistry(settingsOf(settings), nullptr, options)), "docker");
        QVERIFY(docker);
        ToolContext context;
        context.cancel = CancellationToken::create();
        QCOMPARE(waitTask(docker->execute({{"action", "ps"}}, context)).content,
                 QString("Error: Docker is not running. Start it (sudo systemctl start docker) and try again."));
    }
};

QTEST_GUILESS_MAIN(TestDockerToolSet)
#include "tst_docker_tool_set.moc"
