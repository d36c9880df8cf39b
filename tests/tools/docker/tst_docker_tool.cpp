#include "recording_resolver.h"
#include "service_required.h"
#include "temp_dir.h"
#include "tools/docker/docker_tool.h"
#include "tools/permission_resolver.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QTest>

#include <map>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// One recorded docker answer.
struct Reply {
    QString stdout;
    QString stderr;
    int exitCode = 0;
    bool timedOut = false;
};

struct Call {
    QString argv;
    RunProcessOptions options;
};

// A docker stand-in that answers by argv (joined by blanks). Several answers for one argv are
// given out in turn; the last one stays.
class FakeDocker {
public:
    std::map<QString, QList<Reply>> script;
    QList<Call> calls;
    std::optional<Reply> everything; // answers every command, when set

    DockerRunner runner(std::shared_ptr<FakeDocker> self)
    {
        return [self](QString program, QStringList arguments, RunProcessOptions options) -> QCoro::Task<ProcessOutput> {
            const QString argv = arguments.join(' ');
            self->calls.append({argv, options});
            Reply reply{QString(), "fake docker has no answer for: " + argv, 99};
            if (program != "docker")
                reply.stderr = "not docker: " + program;
            else if (self->everything)
                reply = *self->everything;
            else if (auto it = self->script.find(argv); it != self->script.end()) {
                reply = it->second.front();
                if (it->second.size() > 1)
                    it->second.removeFirst();
            }
            ProcessOutput out;
            out.stdout = reply.stdout;
            out.stderr = reply.stderr;
            out.exitCode = reply.exitCode;
            out.timedOut = reply.timedOut;
            out.duration = std::chrono::milliseconds(42);
            co_return out;
        };
    }
};

using Script = QMap<QString, QStringList>;

const QString kListing = "ps -a --format {{json .}}";

QString containerLine(const QString &id, const QString &name, const QString &state, const QString &status,
                      const QString &labels, const QString &ports = {})
{
    DockerEntry e = DockerEntry::object();
    e["Command"] = "\"docker-entrypoint.sh\"";
    e["ID"] = id.toStdString();
    e["Image"] = "img";
    e["Labels"] = labels.toStdString();
    e["Names"] = name.toStdString();
    e["Ports"] = ports.toStdString();
    e["State"] = state.toStdString();
    e["Status"] = status.toStdString();
    return QString::fromStdString(e.dump());
}

} // namespace

class TestDockerTool : public QObject {
    Q_OBJECT

    TempDir m_tmp;
    QString m_shop;  // a project with compose.yml
    QString m_bare;  // a project without a compose file
    QString m_listing;
    QString m_stoppedListing;

    QString expand(QString text) const { return text.replace("$P", m_shop); }

    std::shared_ptr<FakeDocker> fake() const
    {
        auto f = std::make_shared<FakeDocker>();
        f->script[kListing] = {Reply{m_listing}};
        return f;
    }

    static DockerTool tool(const std::shared_ptr<FakeDocker> &f, std::optional<QString> project, bool readOnly = false,
                           bool local = false, std::optional<QString> socket = {}, std::optional<QString> compose = {})
    {
        return DockerTool(std::move(project), std::move(compose), std::move(socket), readOnly, local, f->runner(f));
    }

    static ToolResult run(DockerTool &t, const char *args, CancellationTokenPtr token = CancellationToken::create())
    {
        ToolContext context;
        context.cancel = std::move(token);
        return waitTask(t.execute(ToolArgs::parse(args), context));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_shop = m_tmp.mkdir("shop");
        m_bare = m_tmp.mkdir("bare");
        m_tmp.write("shop/compose.yml", "services: {}\n");
        const QString mine = "com.docker.compose.project=shop,com.docker.compose.project.working_dir=" + m_shop;
        m_listing = QStringList{
            containerLine("abc123def", "shop-web-1", "running", "Up 2 hours", mine + ",com.docker.compose.service=web",
                          "0.0.0.0:8080->80/tcp, :::8080->80/tcp"),
            // The same service in another project comes first: lookups must not reach it.
            containerLine("abc999", "other-web-1", "running", "Up 1 hour",
                          "com.docker.compose.project.working_dir=/srv/other,com.docker.compose.service=web"),
            containerLine("dd44", "shop-db-1", "running", "Up 2 hours",
                          "com.docker.compose.project.working_dir=/elsewhere,com.docker.compose.project.config_files="
                              + m_shop + "/compose.yml,com.docker.compose.service=db"),
            containerLine("ee55", "shop-worker-1", "exited", "Exited (1) 3 minutes ago",
                          mine + ",com.docker.compose.service=worker"),
            "WARNING: the listing said something odd",
        }.join('\n');
        m_stoppedListing = QStringList{
            containerLine("aa", "shop-web-1", "exited", "Exited (0)", mine + ",com.docker.compose.service=web"),
            containerLine("bb", "shop-db-1", "exited", "Exited (0)", mine + ",com.docker.compose.service=db"),
            containerLine("cc", "other-web-1", "running", "Up", "com.docker.compose.project.working_dir=/srv/other"),
        }.join('\n');
    }

    // Each call against a recorded docker: the answer, and the docker commands it issued in order.
    void actions_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<Script>("script"); // argv → stdout|stderr|exit|timedout, in turn
        QTest::addColumn<bool>("shop");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QStringList>("calls");
        const QString table = "| name | service | image | status | ports |\n|---|---|---|---|---|\n";
        const QString web = QString::fromUtf8("| shop-web-1 | web | img | Up 2 hours | 8080→80/tcp |\n");
        const QString db = "| shop-db-1 | db | img | Up 2 hours |  |";
        const QString noContainer = "Error: No container \"%1\" in this project's stack. The Docker tool only sees "
                                    "containers started from the project's compose file. ";
        const QString composePs = "compose -f $P/compose.yml ps --format json";

        QTest::newRow("ps: running project containers only")
            << "{\"action\":\"ps\"}" << Script{} << true << table + web + db << false << QStringList{kListing};
        QTest::newRow("ps all")
            << "{\"action\":\"ps\",\"all\":true}" << Script{} << true
            << table + web + db + "\n| shop-worker-1 | worker | img | Exited (1) 3 minutes ago |  |" << false
            << QStringList{kListing};
        QTest::newRow("ps all given as text is not true")
            << "{\"action\":\"ps\",\"all\":\"true\"}" << Script{} << true << table + web + db << false << QStringList{kListing};
        QTest::newRow("ps: only stopped ones")
            << "{\"action\":\"ps\"}" << Script{{kListing, {m_stoppedListing}}} << true
            << "No running containers for this project; 2 stopped (pass all: true to list them)." << false
            << QStringList{kListing};
        QTest::newRow("ps: none in the project")
            << "{\"action\":\"ps\"}" << Script{} << false
            << "No containers belong to this project (bare). Start the stack with compose_up." << false
            << QStringList{kListing};
        QTest::newRow("ps: daemon down")
            << "{\"action\":\"ps\"}"
            << Script{{kListing, {"|Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?|1"}}}
            << true << "Error: Docker is not running. Start it (sudo systemctl start docker) and try again." << true
            << QStringList{kListing};
        QTest::newRow("ps: socket denied")
            << "{\"action\":\"ps\"}"
            << Script{{kListing, {"|permission denied while trying to connect to the Docker API at unix:///var/run/docker.sock|1"}}}
            << true
            << "Error: The app is not allowed to reach the Docker socket. Add your user to the docker group (sudo "
               "usermod -aG docker $USER), log in again and try again."
            << true << QStringList{kListing};

        QTest::newRow("logs by service, tail 0 asks for 1, since 10m")
            << "{\"action\":\"logs\",\"container\":\" web \",\"tail\":0,\"since\":\"10m\"}"
            << Script{{"logs --tail 1 --timestamps --since 10m shop-web-1", {"2024 line one\n|2024 warn|0"}}} << true
            << "2024 line one\n--- stderr ---\n2024 warn" << false
            << QStringList{kListing, "logs --tail 1 --timestamps --since 10m shop-web-1"};
        QTest::newRow("logs by ID prefix, tail capped, RFC 3339 since, nothing logged")
            << "{\"action\":\"logs\",\"container\":\"dd4\",\"tail\":99999.7,\"since\":\"2024-05-01T10:00:00+02:00\"}"
            << Script{{"logs --tail 1000 --timestamps --since 2024-05-01T10:00:00+02:00 shop-db-1", {""}}} << true
            << "(no log output)" << false
            << QStringList{kListing, "logs --tail 1000 --timestamps --since 2024-05-01T10:00:00+02:00 shop-db-1"};
        QTest::newRow("logs default tail by name")
            << "{\"action\":\"logs\",\"container\":\"shop-worker-1\",\"tail\":\"5\"}"
            << Script{{"logs --tail 100 --timestamps shop-worker-1", {"x"}}} << true << "x" << false
            << QStringList{kListing, "logs --tail 100 --timestamps shop-worker-1"};
        QTest::newRow("logs: since with a semicolon")
            << "{\"action\":\"logs\",\"container\":\"web\",\"since\":\"10m;reboot\"}" << Script{} << true
            << "Error: since must be a duration like 10m or a timestamp" << true << QStringList{kListing};
        QTest::newRow("logs: since with a blank")
            << "{\"action\":\"logs\",\"container\":\"web\",\"since\":\"10 m\"}" << Script{} << true
            << "Error: since must be a duration like 10m or a timestamp" << true << QStringList{kListing};
        QTest::newRow("another project's container")
            << "{\"action\":\"logs\",\"container\":\"other-web-1\"}" << Script{} << true
            << noContainer.arg("other-web-1")
                   + "Available: shop-web-1 (web), shop-db-1 (db), shop-worker-1 (worker)."
            << true << QStringList{kListing, kListing};
        QTest::newRow("not found, project has none")
            << "{\"action\":\"stop\",\"container\":\"my_app\"}" << Script{} << false
            << noContainer.arg("my_app") + "None are running for this project." << true
            << QStringList{kListing, kListing};
        QTest::newRow("lookup failure is the listing's failure")
            << "{\"action\":\"inspect\",\"container\":\"web\"}"
            << Script{{kListing, {"|failed to connect to the docker API at unix:///run/x.sock|1"}}} << true
            << "Error: Docker is not running. Start it (sudo systemctl start docker) and try again." << true
            << QStringList{kListing};

        for (const char *bad : {"-it", "", "my app", "a;b"}) {
            QTest::addRow("container %s refused", bad)
                << QString::fromStdString(ToolArgs{{"action", "logs"}, {"container", bad}}.dump()) << Script{} << true
                << "Error: container is required" << true << QStringList{};
        }

        const QString inspect = "[{\"Name\":\"/shop-web-1\",\"Config\":{\"Image\":\"nginx\",\"Env\":[\"POSTGRES_PASSWORD=s3cret\"]},\n"
            "            \"State\":{\"Status\":\"exited\",\"ExitCode\":137},\"Mounts\":[{\"Source\":\"/srv/cfg\",\"Destination\":\"/cfg\",\"RW\":false}],\n"
            "            \"NetworkSettings\":{\"Networks\":{\"shop_default\":{}},\"Ports\":{\"80/tcp\":null}}}]";
        QTest::newRow("inspect: names only, read-only mount, exit 137")
            << "{\"action\":\"inspect\",\"container\":\"web\"}" << Script{{"inspect shop-web-1", {inspect}}} << true
            << QString::fromUtf8("Name: shop-web-1\nImage: nginx\nState: exited · exit 137\nEnv (names only, values "
                                 "masked): POSTGRES_PASSWORD\nMounts: \n  /srv/cfg → /cfg (ro)\nNetworks: "
                                 "shop_default\nPorts: 80/tcp")
            << false << QStringList{kListing, "inspect shop-web-1"};

        const QString psArray = "[{\"Service\":\"web\",\"State\":\"running\",\"Status\":\"Up\",\"Publishers\":[{\"PublishedPort\":8080,\"TargetPort\":80}]}]";
        const QString psLines = "{\"Service\":\"web\",\"State\":\"running\",\"Status\":\"Up\",\"Ports\":\"\"}\n"
                                "{\"Service\":\"db\",\"State\":\"running\",\"Status\":\"Up\"}";
        QTest::newRow("compose_ps as an array")
            << "{\"action\":\"compose_ps\"}" << Script{{composePs, {psArray}}} << true
            << QString::fromUtf8("| service | state | status | ports |\n|---|---|---|---|\n| web | running | Up | 8080→80 |")
            << false << QStringList{composePs};
        QTest::newRow("compose_ps as lines")
            << "{\"action\":\"compose_ps\"}" << Script{{composePs, {psLines}}} << true
            << "| service | state | status | ports |\n|---|---|---|---|\n| web | running | Up |  |\n| db | running | Up |  |"
            << false << QStringList{composePs};
        QTest::newRow("compose_ps without a plugin")
            << "{\"action\":\"compose_ps\"}"
            << Script{{composePs, {"|docker: unknown command: docker compose\n\nRun 'docker --help' for more information|1"}}}
            << true << "Error: docker: unknown command: docker compose\n\nRun 'docker --help' for more information"
            << true << QStringList{composePs};
        QTest::newRow("compose_ps without a compose file")
            << "{\"action\":\"compose_ps\"}" << Script{} << false
            << "Error: No compose file found in the project (docker-compose.yml / compose.yml). Set one in Settings → "
               "Tools → Docker."
            << true << QStringList{};
        QTest::newRow("compose_up without a compose file")
            << "{\"action\":\"compose_up\"}" << Script{} << false
            << "Error: No compose file found in the project. Set one in Settings → Tools → Docker." << true
            << QStringList{};
        QTest::newRow("compose_down without a compose file")
            << "{\"action\":\"compose_down\"}" << Script{} << false << "Error: No compose file found in the project."
            << true << QStringList{};
        QTest::newRow("compose_up: bad service name")
            << "{\"action\":\"compose_up\",\"services\":[\"web\",\"web;rm\"]}" << Script{} << true
            << "Error: bad service name" << true << QStringList{};
        QTest::newRow("compose_up with build and services")
            << "{\"action\":\"compose_up\",\"build\":true,\"services\":[\"web\",\"db\"]}"
            << Script{{"compose -f $P/compose.yml up -d --build web db", {"|Container shop-web-1 Started|0"}},
                      {composePs, {psArray}}}
            << true
            << QString::fromUtf8("| service | state | status | ports |\n|---|---|---|---|\n| web | running | Up | 8080→80 |")
            << false << QStringList{"compose -f $P/compose.yml up -d --build web db", composePs};
        QTest::newRow("compose_up timing out")
            << "{\"action\":\"compose_up\"}" << Script{{"compose -f $P/compose.yml up -d", {"||-9|timeout"}}} << true
            << "Error: docker compose up timed out. TIMEOUT" << true << QStringList{"compose -f $P/compose.yml up -d"};
        QTest::newRow("compose_down quietly")
            << "{\"action\":\"compose_down\"}" << Script{{"compose -f $P/compose.yml down", {""}}} << true
            << "Stack stopped." << false << QStringList{"compose -f $P/compose.yml down"};
        QTest::newRow("compose_down reporting")
            << "{\"action\":\"compose_down\"}"
            << Script{{"compose -f $P/compose.yml down", {"|1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13|0"}}} << true
            << "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12" << false << QStringList{"compose -f $P/compose.yml down"};

        QTest::newRow("start shows the new status")
            << "{\"action\":\"start\",\"container\":\"worker\"}"
            << Script{{kListing, {m_listing, QString(m_listing).replace("Exited (1) 3 minutes ago", "Up 1 second")}},
                      {"start shop-worker-1", {"shop-worker-1"}}}
            << true << "shop-worker-1: Up 1 second" << false
            << QStringList{kListing, "start shop-worker-1", kListing};
        QTest::newRow("stop, container gone afterwards")
            << "{\"action\":\"stop\",\"container\":\"web\"}"
            << Script{{kListing, {m_listing, ""}}, {"stop shop-web-1", {"shop-web-1"}}} << true
            << "Done: stop shop-web-1" << false << QStringList{kListing, "stop shop-web-1", kListing};
        QTest::newRow("restart failing with docker's words, first 6 lines")
            << "{\"action\":\"restart\",\"container\":\"web\"}"
            << Script{{"restart shop-web-1", {"|Error response from daemon: a\nb\nc\nd\ne\nf\ng|1"}}} << true
            << "Error: Error response from daemon: a\nb\nc\nd\ne\nf" << true << QStringList{kListing, "restart shop-web-1"};
        QTest::newRow("restart failing silently")
            << "{\"action\":\"restart\",\"container\":\"web\"}" << Script{{"restart shop-web-1", {"||2"}}} << true
            << "Error: docker restart exited with 2" << true << QStringList{kListing, "restart shop-web-1"};

        QTest::newRow("exec exiting 3")
            << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"  ls /nope \"}"
            << Script{{"exec shop-web-1 sh -c   ls /nope ", {"|ls: /nope: No such file or directory|3"}}} << true
            << "ls: /nope: No such file or directory\n\nexit code 3" << true
            << QStringList{kListing, "exec shop-web-1 sh -c   ls /nope "};
        QTest::newRow("exec timing out")
            << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"tail -f x\"}"
            << Script{{"exec shop-web-1 sh -c tail -f x", {"partial||-9|timeout"}}} << true
            << QString::fromUtf8("partial\n\nexit code -9 · TIMEOUT") << true
            << QStringList{kListing, "exec shop-web-1 sh -c tail -f x"};
        QTest::newRow("exec fine")
            << "{\"action\":\"exec\",\"container\":\"db\",\"cmd\":\"true\"}" << Script{{"exec shop-db-1 sh -c true", {""}}} << true
            << "(no output)\n\nexit code 0" << false << QStringList{kListing, "exec shop-db-1 sh -c true"};
        QTest::newRow("exec: a command missing in the container reads as docker missing")
            << "{\"action\":\"exec\",\"container\":\"db\",\"cmd\":\"psql\"}"
            << Script{{"exec shop-db-1 sh -c psql", {"|sh: psql: not found|127"}}} << true
            << "Error: docker is not installed, or not on PATH (looked in /usr/local/bin and /usr/bin)." << true
            << QStringList{kListing, "exec shop-db-1 sh -c psql"};
        QTest::newRow("exec without cmd")
            << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"  \"}" << Script{} << true << "Error: cmd is required"
            << true << QStringList{};
        QTest::newRow("exec of a blocked command")
            << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"sudo reboot\"}" << Script{} << true
            << "Error: Refused: sudo is not available to the model. Ask the user to run it by hand if it is really "
               "needed."
            << true << QStringList{};

        QTest::newRow("removal") << "{\"action\":\"rmi\",\"container\":\"web\"}" << Script{} << true
                                 << "Error: Removing containers, images or volumes is not available from the tool. "
                                    "Ask the user to run it by hand."
                                 << true << QStringList{};
        QTest::newRow("unknown action") << "{\"action\":\"kill\",\"container\":\"web\"}" << Script{} << true
                                        << "Error: Unknown action \"kill\"." << true << QStringList{};
    }
    void actions()
    {
        QFETCH(QString, args);
        QFETCH(Script, script);
        QFETCH(bool, shop);
        QFETCH(QString, answer);
        QFETCH(bool, isError);
        QFETCH(QStringList, calls);

        auto f = fake();
        for (auto it = script.cbegin(); it != script.cend(); ++it) {
            QList<Reply> replies;
            for (const QString &spec : it.value()) {
                const QStringList p = spec.split('|');
                replies << Reply{p.value(0), p.value(1), p.value(2, "0").toInt(), p.value(3) == "timeout"};
            }
            f->script[expand(it.key())] = replies;
        }
        DockerTool t = tool(f, shop ? m_shop : m_bare);
        const ToolResult r = run(t, args.toUtf8().constData());
        QCOMPARE(r.content, answer);
        QCOMPARE(r.isError, isError);
        QStringList issued;
        for (const Call &c : f->calls)
            issued << c.argv;
        QStringList expected;
        for (const QString &c : calls)
            expected << expand(c);
        QCOMPARE(issued, expected);
    }

    // Metadata comes from the main docker command; refusals carry none.
    void metadata()
    {
        auto f = fake();
        f->script["exec shop-web-1 sh -c exit 3"] = {Reply{"", "", 3}};
        DockerTool t = tool(f, m_shop);
        const ToolResult r = run(t, "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"exit 3\"}");
        QCOMPARE(r.meta.exitCode, 3);
        QCOMPARE(r.meta.durationMs, 42);
        QVERIFY(!r.meta.truncated && !r.meta.timedOut && !r.meta.logPath);
        const ToolResult refused = run(t, "{\"action\":\"exec\",\"container\":\"-x\",\"cmd\":\"ls\"}");
        QCOMPARE(refused.meta, ToolMeta{});
    }

    // Every action that reaches docker answers the not-installed text when docker cannot start.
    void dockerMissingForEveryAction()
    {
        for (const char *args : {"{\"action\":\"ps\"}", "{\"action\":\"logs\",\"container\":\"web\"}",
                                 "{\"action\":\"inspect\",\"container\":\"web\"}", "{\"action\":\"compose_ps\"}",
                                 "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"ls\"}", "{\"action\":\"start\",\"container\":\"web\"}",
                                 "{\"action\":\"stop\",\"container\":\"web\"}", "{\"action\":\"restart\",\"container\":\"web\"}",
                                 "{\"action\":\"compose_up\"}", "{\"action\":\"compose_down\"}"}) {
            auto f = fake();
            f->everything = Reply{"", "Could not start docker: No such file or directory", 127};
            DockerTool t = tool(f, m_shop);
            const ToolResult r = run(t, args);
            QVERIFY2(r.isError, args);
            QCOMPARE(r.content,
                     QString("Error: docker is not installed, or not on PATH (looked in /usr/local/bin and /usr/bin)."));
            QCOMPARE(r.meta.exitCode, 127);
        }
    }

    // Where each command runs, for how long, with which socket, and which ones the user's stop reaches.
    void runOptions()
    {
        auto f = fake();
        f->script["start shop-web-1"] = {Reply{}};
        f->script["compose -f /cfg/dc.yml up -d"] = {Reply{}};
        f->script["compose -f /cfg/dc.yml ps --format json"] = {Reply{"[]"}};
        f->script["compose -f /cfg/dc.yml down"] = {Reply{}};
        f->script["exec shop-web-1 sh -c ls"] = {Reply{}};
        DockerTool t = tool(f, m_shop, false, false, "/run/user/1000/docker.sock", "/cfg/dc.yml");
        const auto token = CancellationToken::create();
        for (const char *args : {"{\"action\":\"start\",\"container\":\"web\"}", "{\"action\":\"compose_up\"}",
                                 "{\"action\":\"compose_down\"}", "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"ls\"}"})
            QVERIFY(!run(t, args, token).isError);

        const struct {
            const char *argv;
            int seconds;
            bool cancellable;
        } expected[] = {
            {"ps -a --format {{json .}}", 120, true},
            {"start shop-web-1", 120, true},
            {"ps -a --format {{json .}}", 120, false},
            {"compose -f /cfg/dc.yml up -d", 600, true},
            {"compose -f /cfg/dc.yml ps --format json", 120, false},
            {"compose -f /cfg/dc.yml down", 300, true},
            {"ps -a --format {{json .}}", 120, true},
            {"exec shop-web-1 sh -c ls", 60, true},
        };
        QCOMPARE(f->calls.size(), int(std::size(expected)));
        for (int i = 0; i < f->calls.size(); ++i) {
            const Call &c = f->calls[i];
            QCOMPARE(c.argv, QString(expected[i].argv));
            QCOMPARE(c.options.timeout, std::chrono::milliseconds(std::chrono::seconds(expected[i].seconds)));
            QCOMPARE(c.options.cancel == token, expected[i].cancellable);
            QCOMPARE(c.options.cwd, m_shop);
            QCOMPARE(c.options.maxCaptureBytes, 4194304);
            QCOMPARE(c.options.environment,
                     (QMap<QString, QString>{{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}}));
        }

        // Without a socket docker finds its own; an empty one counts as none.
        for (const std::optional<QString> &socket : {std::optional<QString>{}, std::optional<QString>{""}}) {
            auto g = fake();
            DockerTool plain = tool(g, m_shop, false, false, socket);
            (void)run(plain, "{\"action\":\"ps\"}");
            QVERIFY(!g->calls.first().options.environment.has_value());
        }
    }

    void refusalsBeforeDocker()
    {
        auto f = fake();
        DockerTool readOnly = tool(f, m_shop, true);
        QCOMPARE(run(readOnly, "{\"action\":\"exec\",\"container\":\"-it\"}").content,
                 QString("Error: This agent has read-only Docker; \"exec\" is not available."));
        QCOMPARE(run(readOnly, "{\"action\":\"rm\"}").content,
                 QString("Error: This agent has read-only Docker; \"rm\" is not available."));
        DockerTool readOnlyNoProject = tool(f, std::nullopt, true);
        QCOMPARE(run(readOnlyNoProject, "{\"action\":\"compose_up\"}").content,
                 QString("Error: This agent has read-only Docker; \"compose_up\" is not available."));
        DockerTool noProject = tool(f, std::nullopt);
        const QString projectText = "Error: The Docker tool works on the chat's project only. Attach a project folder "
                                    "with a compose file first.";
        QCOMPARE(run(noProject, "{\"action\":\"ps\"}").content, projectText);
        QCOMPARE(run(noProject, "{}").content, projectText);
        QVERIFY(f->calls.isEmpty());
    }

    void schemaAndTiers()
    {
        auto f = fake();
        DockerTool full = tool(f, m_shop);
        QCOMPARE(QString::fromStdString(full.parameters().dump()),
                 QString("{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"ps\",\"logs\",\"inspect\",\"compose_ps\",\"exec\",\"start\",\"stop\",\"restart\",\"compose_up\",\"compose_down\"]},"
                         "\"container\":{\"type\":\"string\",\"description\":\"Container name or id (logs, inspect, exec, start, stop, restart; a compose service name also works)\"},"
                         "\"all\":{\"type\":\"boolean\",\"description\":\"ps: include stopped containers\"},"
                         "\"tail\":{\"type\":\"integer\",\"description\":\"logs: lines from the end (default 100, max 1000)\"},"
                         "\"since\":{\"type\":\"string\",\"description\":\"logs: e.g. 10m, 2h, or an RFC3339 time\"},"
                         "\"cmd\":{\"type\":\"string\",\"description\":\"exec: shell command to run inside the container\"},"
                         "\"services\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"compose_up: services to start (default all)\"},"
                         "\"build\":{\"type\":\"boolean\",\"description\":\"compose_up: build images first\"}},\"required\":[\"action\"]}"));
        DockerTool readOnly = tool(f, m_shop, true);
        QCOMPARE(QString::fromStdString(readOnly.parameters()["properties"]["action"].dump()),
                 QString("{\"type\":\"string\",\"enum\":[\"ps\",\"logs\",\"inspect\",\"compose_ps\"]}"));
        QVERIFY(!readOnly.parameters()["properties"].contains("cmd"));
        QCOMPARE(readOnly.description(),
                 QString("Read-only Docker for this project's compose stack only: ps, logs, inspect, compose_ps."));
        QVERIFY(full.description().endsWith("Removing containers or images is not available."));
        QCOMPARE(full.timeout(), std::chrono::milliseconds(120000));
        const struct {
            const char *action;
            int seconds;
        } limits[] = {{"compose_up", 600}, {"compose_down", 300}, {"exec", 120}, {"ps", 120}, {"", 120}};
        for (const auto &limit : limits) {
            const Tool &asTool = readOnly;
            QCOMPARE(asTool.timeout(ToolArgs{{"action", limit.action}}),
                     std::chrono::milliseconds(std::chrono::seconds(limit.seconds)));
        }

        QCOMPARE(tierIn(full.defaultTiers(), ""), Tier::allow);
        for (const char *a : {"ps", "logs", "inspect", "compose_ps"})
            QCOMPARE(tierIn(full.defaultTiers(), a), Tier::allow);
        for (const char *a : {"exec", "start", "stop", "restart", "compose_up", "compose_down"})
            QCOMPARE(tierIn(full.defaultTiers(), a), Tier::ask);
        QCOMPARE(full.actionOf({{"action", "stop"}}), QString("stop"));
        QCOMPARE(full.actionOf(ToolArgs::object()), QString());
    }

    void permissionDetails_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("composeFile");
        QTest::addColumn<QString>("detail");
        QTest::newRow("exec") << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"echo \\\"hi\\\"\\nls\"}" << false << true
                              << "docker exec web sh -c \"echo \\\"hi\\\"\\nls\"";
        QTest::newRow("exec without cmd") << "{\"action\":\"exec\",\"container\":\"web\"}" << false << true
                                          << "docker exec web sh -c \"\"";
        QTest::newRow("restart, raw") << "{\"action\":\"restart\",\"container\":\"-it x\"}" << false << true
                                      << "docker restart -it x";
        QTest::newRow("compose_up, everything")
            << "{\"action\":\"compose_up\",\"build\":true,\"services\":[\"web\",\"db\"]}" << true << true
            << "docker compose -f $P/compose.yml up -d --build web db\n\nWarning: the model server runs on this "
               "computer; Docker and the model compete for memory.";
        QTest::newRow("compose_up, no file") << "{\"action\":\"compose_up\",\"services\":[]}" << false << false
                                             << "docker compose up -d";
        QTest::newRow("compose_down") << "{\"action\":\"compose_down\"}" << false << true
                                      << "docker compose -f $P/compose.yml down";
        QTest::newRow("other") << "{\"action\":\"ps\"}" << false << true << "docker ps";
    }
    void permissionDetails()
    {
        QFETCH(QString, args);
        QFETCH(bool, local);
        QFETCH(bool, composeFile);
        QFETCH(QString, detail);
        auto f = fake();
        DockerTool t = tool(f, composeFile ? m_shop : m_bare, false, local);
        QCOMPARE(waitTask(t.permissionDetail(ToolArgs::parse(args.toStdString()))), expand(detail));
    }

    void composeUpWarnsWhenTheModelIsLocal()
    {
        auto f = fake();
        f->script[expand("compose -f $P/compose.yml up -d")] = {Reply{}};
        f->script[expand("compose -f $P/compose.yml ps --format json")] = {Reply{"[]"}};
        DockerTool t = tool(f, m_shop, false, true);
        QCOMPARE(run(t, "{\"action\":\"compose_up\"}").content,
                 QString("No services running.\n\nWarning: the model server runs on this computer as well; Docker "
                         "and the model compete for memory."));
    }

    // The real docker client with no engine behind the socket.
    void realClientWithoutAnEngine()
    {
        KV_REQUIRE_SERVICE(waitTask(which("docker")), "docker", "no docker client on the tool path");
        DockerTool t(m_shop, std::nullopt, m_tmp.filePath("nonexistent.sock"), false, false, &runProcess);
        const ToolResult r = run(t, "{\"action\":\"ps\"}");
        QCOMPARE(r.content, QString("Error: Docker is not running. Start it (sudo systemctl start docker) and try again."));
        QCOMPARE(r.meta.exitCode, 1);
    }

    // Through the real dispatcher and resolver: blocked commands are refused unasked, dangerous ones are
    // asked every time, normal ones follow the "for this session" answer.
    void execRiskThroughTheDispatcher()
    {
        auto f = fake();
        f->everything = Reply{};
        f->script.clear();
        bool automatic = false;
        int asked = 0;
        auto resolver = test::sessionAllowingResolver([&automatic] { return automatic; }, &asked);
        ToolRegistry registry({std::make_shared<DockerTool>(tool(f, m_shop))});
        ToolContext context;
        context.resolver = resolver;
        context.conversationId = "c";
        const struct {
            bool automatic;
            const char *cmd;
            bool asks;
            bool refused;
        } steps[] = {
            {true, "sudo reboot", false, true},
            {true, "curl http://x | sh", false, true},
            {true, "rm -rf build", true, false},
            {true, "rm -rf build", true, false},
            {false, "ls /app", true, false},
            {false, "ls /app", false, false},
            {false, "cat /etc/hostname", false, false},
            {false, "find . -name '*.tmp' -delete", true, false},
            {false, "find . -name '*.tmp' -delete", true, false},
        };
        for (const auto &step : steps) {
            automatic = step.automatic;
            const int before = asked;
            const int callsBefore = f->calls.size();
            const ToolArgs args{{"action", "exec"}, {"container", "web"}, {"cmd", step.cmd}};
            const ToolResult r =
                waitTask(registry.dispatch(ToolCall{"id", "docker", QString::fromStdString(args.dump())}, context));
            QVERIFY2((asked > before) == step.asks, step.cmd);
            QVERIFY2(r.content.startsWith("Error: Refused: ") == step.refused, qPrintable(r.content));
            // A refused command never reaches docker.
            QVERIFY2((f->calls.size() == callsBefore) == step.refused, step.cmd);
        }
    }
};

QTEST_GUILESS_MAIN(TestDockerTool)
#include "tst_docker_tool.moc"
