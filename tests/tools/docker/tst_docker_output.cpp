#include "tools/docker/docker_output.h"
#include "tools/docker/docker_tool.h"

#include <QHostInfo>
#include <QSysInfo>
#include <QTest>

using namespace kv;

namespace {

DockerEntry entry(const char *json)
{
    return DockerEntry::parse(json);
}

QString arrow(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

class TestDockerOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parseJsonLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("blank") << "  \n " << QStringList{};
        QTest::newRow("empty array") << "[]" << QStringList{};
        QTest::newRow("not json") << "{oops" << QStringList{};
        QTest::newRow("lines with a warning between")
            << "{\"ID\":\"a\"}\nWARNING: something odd\n  {\"ID\":\"b\"}  \n" << QStringList{"a", "b"};
        QTest::newRow("array, non-objects skipped") << "[{\"ID\":\"a\"}, 3, \"x\", {\"ID\":\"b\"}]" << QStringList{"a", "b"};
        QTest::newRow("broken array") << "[{\"ID\":\"a\"}," << QStringList{};
        QTest::newRow("scalar line") << "{\"ID\":\"a\"}\n{1}\n[\"x\"]" << QStringList{"a"};
    }
    void parseJsonLines()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, ids);
        QStringList got;
        for (const auto &e : DockerOutput::parseJsonLines(text))
            got << DockerOutput::text(e, "ID");
        QCOMPARE(got, ids);
    }

    void ports_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("summary");
        QTest::newRow("v4 and v6 of one mapping") << "0.0.0.0:8080->80/tcp, :::8080->80/tcp" << arrow("8080→80/tcp");
        QTest::newRow("no host binding") << "80/tcp" << "80/tcp";
        QTest::newRow("mixed") << "5432/tcp, 0.0.0.0:8080->80/tcp,,  " << arrow("5432/tcp, 8080→80/tcp");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("range stays") << "0.0.0.0:7000-7001->7000-7001/tcp" << "0.0.0.0:7000-7001->7000-7001/tcp";
    }
    void ports()
    {
        QFETCH(QString, text);
        QFETCH(QString, summary);
        QCOMPARE(DockerOutput::ports(text), summary);
    }

    void renderRows()
    {
        QCOMPARE(DockerOutput::renderRows({}), QString("No containers."));
        const DockerEntries entries{
            entry(R"j({"ID":"1","Names":"shop-web-1","Image":"nginx","Status":"Up 2 hours","Ports":"0.0.0.0:8080->80/tcp, :::8080->80/tcp","Labels":"a=b,com.docker.compose.service=web"})j"),
            entry(R"j({"ID":"2","Names":"loose","Image":"redis","Status":"Exited (0)"})j"),
        };
        QCOMPARE(DockerOutput::renderRows(entries),
                 arrow("| name | service | image | status | ports |\n|---|---|---|---|---|\n"
                       "| shop-web-1 | web | nginx | Up 2 hours | 8080→80/tcp |\n"
                       "| loose |  | redis | Exited (0) |  |"));
    }

    void renderComposePs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("table");
        const QString head = "| service | state | status | ports |\n|---|---|---|---|\n";
        QTest::newRow("nothing") << "" << "No services running.";
        QTest::newRow("publishers win, port 0 dropped")
            << R"j([{"Service":"web","State":"running","Status":"Up","Ports":"ignored","Publishers":[{"PublishedPort":0,"TargetPort":5432},{"PublishedPort":8080,"TargetPort":80},{"PublishedPort":8080,"TargetPort":80},{"TargetPort":9}]}])j"
            << head + arrow("| web | running | Up | 8080→80 |");
        QTest::newRow("lines, ports text without publishers, name without service")
            << "{\"Service\":\"db\",\"State\":\"running\",\"Status\":\"Up\",\"Ports\":\"0.0.0.0:5432->5432/tcp\"}\n"
               "{\"Name\":\"shop-worker-1\",\"State\":\"exited\",\"Status\":\"Exited (1)\",\"Publishers\":[]}"
            << head + arrow("| db | running | Up | 5432→5432/tcp |\n| shop-worker-1 | exited | Exited (1) |  |");
    }
    void renderComposePs()
    {
        QFETCH(QString, text);
        QFETCH(QString, table);
        QCOMPARE(DockerOutput::renderComposePs(text), table);
    }

    void renderInspect_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("summary");
        QTest::newRow("not json") << "Error: nope" << "Could not parse docker inspect output.";
        QTest::newRow("empty array") << "[]" << "No such container.";
        QTest::newRow("running, object instead of array")
            << R"j({"Name":"/shop-web-1","Config":{"Image":"nginx","Env":["DB_PASSWORD=hunter2","PATH=/usr/bin","EMPTY"]},
                  "State":{"Status":"running","ExitCode":0,"Health":{"Status":"healthy"}},
                  "Mounts":[{"Source":"/srv/data","Destination":"/data","RW":true},{"Source":"/etc/conf","Destination":"/conf","RW":false}],
                  "NetworkSettings":{"Networks":{"shop_default":{},"bridge":{}},"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}],"443/tcp":null}}})j"
            << arrow("Name: shop-web-1\nImage: nginx\nState: running · health healthy\n"
                     "Env (names only, values masked): DB_PASSWORD, PATH, EMPTY\n"
                     "Mounts: \n  /srv/data → /data\n  /etc/conf → /conf (ro)\n"
                     "Networks: shop_default, bridge\nPorts: 80/tcp ← 8080/8080, 443/tcp");
        QTest::newRow("stopped, killed, bare")
            << R"j([{"Name":"/old","State":{"Status":"exited","ExitCode":137},"Mounts":[],"NetworkSettings":{"Ports":{}}}])j"
            << "Name: old\nImage: \nState: exited · exit 137\nEnv (names only, values masked): none\nMounts: none\n"
               "Networks: none";
        QTest::newRow("no objects at all") << "[{}]"
                                           << "Name: \nImage: \nState: \nEnv (names only, values masked): none\n"
                                              "Mounts: none\nNetworks: none";
    }
    void renderInspect()
    {
        QFETCH(QString, text);
        QFETCH(QString, summary);
        const QString rendered = DockerOutput::renderInspect(text);
        QCOMPARE(rendered, summary);
        QVERIFY(!rendered.contains("hunter2"));
    }

    void belongsToProject_data()
    {
        QTest::addColumn<QString>("labels");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("working dir") << "com.docker.compose.project.working_dir=/home/u/shop,com.docker.compose.service=web" << true;
        QTest::newRow("working dir, other spelling") << "com.docker.compose.project.working_dir = /home/u/shop/./ " << true;
        QTest::newRow("other project") << "com.docker.compose.project.working_dir=/home/u/other" << false;
        QTest::newRow("sibling with the same prefix") << "com.docker.compose.project.working_dir=/home/u/shop2" << false;
        QTest::newRow("config file inside, working dir elsewhere")
            << "com.docker.compose.project.working_dir=/elsewhere,com.docker.compose.project.config_files=/home/u/shop/compose.yml"
            << true;
        QTest::newRow("second config file inside")
            << "com.docker.compose.project.config_files=/tmp/base.yml,/home/u/shop/override.yml,com.docker.compose.service=web"
            << true;
        QTest::newRow("config file beside the folder") << "com.docker.compose.project.config_files=/home/u/shop.yml" << false;
        QTest::newRow("file-like piece after another label")
            << "com.docker.compose.project.config_files=/tmp/a.yml,maintainer=x,/home/u/shop/b.yml" << false;
        QTest::newRow("escaping with ..") << "com.docker.compose.project.config_files=/home/u/shop/../other/c.yml" << false;
        QTest::newRow("no labels") << "" << false;
    }
    void belongsToProject()
    {
        QFETCH(QString, labels);
        QFETCH(bool, belongs);
        DockerEntry e = DockerEntry::object();
        e["Labels"] = labels.toStdString();
        QCOMPARE(DockerTool::belongsToProject(e, "/home/u/shop"), belongs);
    }

    void modelHostIsThisMachine_data()
    {
        const QString self = QSysInfo::machineHostName().toLower();
        const QString first = self.section('.', 0, 0);
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("here");
        QTest::newRow("localhost, any port") << "http://localhost:1234/v1" << true;
        QTest::newRow("loopback v4") << "http://127.0.0.1:8080" << true;
        QTest::newRow("loopback v6") << "http://[::1]:11434" << true;
        QTest::newRow("upper case") << "HTTP://LOCALHOST/" << true;
        QTest::newRow("own name") << "http://" + self + ":1234" << true;
        QTest::newRow("own first label") << "http://" + first + ".example.lan:1234" << true;
        QTest::newRow("another machine") << "http://gpu-box-" + first + ".lan:1234" << false;
        QTest::newRow("other address") << "http://192.0.2.7:1234" << false;
        QTest::newRow("no host") << "not a url" << false;
        QTest::newRow("empty") << "" << false;
    }
    void modelHostIsThisMachine()
    {
        QFETCH(QString, url);
        QFETCH(bool, here);
        QCOMPARE(kv::modelHostIsThisMachine(url), here);
    }

    void absentUrlIsElsewhere() { QVERIFY(!kv::modelHostIsThisMachine(std::nullopt)); }
};

QTEST_GUILESS_MAIN(TestDockerOutput)
#include "tst_docker_output.moc"
