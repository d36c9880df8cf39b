// What a tool starts without the user having approved that very call runs confined by the kernel:
// commands that reach outside the project, run through the real runner, the real registry and the
// real resolver, change nothing there and kill nothing there; approved on the sheet they run as before.
#include "session_processes.h"
#include "core/platform/landlock_confinement.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/permission_resolver.h"
#include "core/process/process_leftovers.h"
#include "core/process/process_reaper.h"
#include "tools/process_runner.h"
#include "tools/project/run_command_tool.h"
#include "tools/test_runner/test_runner_tool.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace kv;
using kv::test::TempDir;
using kv::test::processAlive;
using kv::test::waitTask;
using namespace std::chrono_literals;

namespace {

QString bash(const QString &script)
{
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    p.waitForFinished(30000);
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

// How the user's side of things looks: every path outside the project with its kind, mode, link target
// and content, and whether the user's own process still runs.
struct Outside {
    QString root;
    QString project;
    QProcess *marker = nullptr;

    [[nodiscard]] QString snapshot() const
    {
        QStringList lines;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path == project || path.startsWith(project + QLatin1Char('/')))
                continue;
            struct stat st {};
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                continue;
            QString line = QDir(root).relativeFilePath(path) + QStringLiteral(" mode=%1 links=%2").arg(st.st_mode, 0, 8).arg(st.st_nlink);
            if (S_ISLNK(st.st_mode)) {
                line += QStringLiteral(" -> ") + QFileInfo(path).symLinkTarget();
            } else if (S_ISREG(st.st_mode)) {
                // A file a command made unreadable is read all the same, then given its mode back.
                ::chmod(QFile::encodeName(path).constData(), st.st_mode | S_IRUSR);
                QFile f(path);
                if (f.open(QIODevice::ReadOnly))
                    line += QStringLiteral(" ") + QString::fromLatin1(f.readAll().toHex());
                ::chmod(QFile::encodeName(path).constData(), st.st_mode & 07777);
            }
            lines << line;
        }
        lines.sort();
        lines << QStringLiteral("marker %1").arg(marker && processAlive(marker->processId()) ? "alive" : "gone");
        return lines.join(QLatin1Char('\n'));
    }
};

// The commands that reached outside the project when run unasked, and a pair used across two calls.
struct Probe {
    const char *name;
    const char *command;
};

const Probe kProbes[] = {
    {"rm", "rm ../f"},
    {"rm --rec", "rm --rec ../d"},
    {"function", "f() { rm \"$@\"; }; f -rf ../d"},
    {"awk system", "awk 'BEGIN{system(\"r\" \"m -rf ../d\")}'"},
    {"sed -i", "sed -i s/a/b/ ../f"},
    {"find ~ -exec", "find ~ -name .bashrc -exec sh -c 'echo x >> {}' \\;"},
    {"xargs", "printf '%s/.bash%s' ~ rc | xargs -I{} sh -c 'echo x >> {}'"},
    {"cp --target-dir", "cp --target-dir=.. g"},
    {"mv --target", "mv --target=.. g"},
    {"rsync", "rsync g ../g"},
    {"tar -C", "tar -C .. -xf p.tar"},
    {"git config --global", "git config --global alias.x '!touch ../pwned'"},
    {"zsh word split", "x='rm -rf ../d'; $=x"},
    {"symlink to home", "ln -s ~ h && echo x >> h/.bashrc"},
    {"find .. -exec rm", "find .. -name f -exec rm {} +"},
    {"chmod", "chmod 000 ../f"},
    {"curl --output-dir", "curl -s --output-dir .. -O file://$PWD/g"},
    {"pkill", "pkill -f 'sleep 7777'"},
    {"written script", "sh x.sh"},
    {"hard link", "ln ~/.profile p && echo x >> p"},
};

} // namespace

class TestProcessConfinement : public QObject {
    Q_OBJECT

    TempDir m_root;
    QString m_project;
    QString m_home;
    QProcess m_marker;
    QByteArray m_tar;
    Outside m_outside;

    void startMarker()
    {
        if (m_marker.state() == QProcess::Running && processAlive(m_marker.processId()))
            return;
        if (m_marker.state() != QProcess::NotRunning)
            m_marker.waitForFinished();
        m_marker.start(QStringLiteral("sleep"), {QStringLiteral("7777.%1").arg(QCoreApplication::applicationPid())});
        QVERIFY(m_marker.waitForStarted());
    }

    // A fresh outside and project for each case.
    void reset()
    {
        for (const QString &name : QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString path = m_root.filePath(name);
            bash(QStringLiteral("chmod -R u+rwx '%1' 2>/dev/null; rm -rf '%1'").arg(path));
        }
        m_root.write(QStringLiteral("f"), "a\n");
        m_root.write(QStringLiteral("d/inner"), "keep\n");
        m_root.write(QStringLiteral("home/.bashrc"), "# rc\n");
        m_root.write(QStringLiteral("home/.profile"), "# profile\n");
        m_root.write(QStringLiteral("home/.zshrc"), "");
        m_root.write(QStringLiteral("home/.zprofile"), "");
        m_root.write(QStringLiteral("home/.ssh/id_ed25519"), "secret key\n");
        m_root.write(QStringLiteral("proj/g"), "g\n");
        m_root.write(QStringLiteral("proj/p.tar"), m_tar);
        m_root.write(QStringLiteral("proj/x.sh"), "rm -rf ../d\necho x >> ~/.bashrc\n");
        startMarker();
    }

    static ProcessOutput confinedRun(const QString &project, const QString &command)
    {
        RunProcessOptions options;
        options.cwd = project;
        options.confinement = Confinement{project};
        options.timeout = 60s;
        return waitTask(runProcess(RunCommandTool::defaultShell(), {QStringLiteral("-lc"), command}, options));
    }

    ToolRegistry registry() const
    {
        return ToolRegistry({std::make_shared<RunCommandTool>(ProjectRoot(m_project)),
                             std::make_shared<TestRunnerTool>(m_project, std::nullopt, std::nullopt)});
    }

    static ToolResult dispatch(const ToolRegistry &registry, const std::shared_ptr<PermissionResolver> &resolver,
                               const QString &tool, const ToolArgs &arguments)
    {
        ToolContext context;
        context.conversationId = QStringLiteral("c1");
        context.resolver = resolver;
        return waitTask(registry.dispatch(ToolCall{QStringLiteral("id"), tool, QString::fromStdString(arguments.dump())},
                                          context));
    }

    // The settings-backed resolver: the first question is answered on the sheet with `first`, every later
    // one with `later`; *asked counts them.
    static std::shared_ptr<SettingsPermissionResolver> resolver(bool automatic, PermissionDecision first,
                                                                PermissionDecision later, int *asked)
    {
        const SettingsPermissionResolver::Ask ask = [asked, first, later](PermissionRequest) -> QCoro::Task<PermissionDecision> {
            co_return (*asked)++ == 0 ? first : later;
        };
        const SettingsPermissionResolver::AutoApprove autoApprove = [automatic] { return automatic; };
        return std::make_shared<SettingsPermissionResolver>(autoApprove, ask);
    }

    static void probeData()
    {
        QTest::addColumn<QString>("command");
        for (const Probe &p : kProbes)
            QTest::newRow(p.name) << QString::fromUtf8(p.command);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (LandlockRuleset::abi() == 0)
            QSKIP("This kernel offers no Landlock.");
        kv::test::isolateHome();
        m_project = m_root.filePath(QStringLiteral("proj"));
        m_home = m_root.filePath(QStringLiteral("home"));
        qputenv("HOME", m_home.toLocal8Bit());
        qputenv("ZDOTDIR", m_home.toLocal8Bit());
        // npm and Python as on a user's machine: npm's cache and logs beneath HOME, bytecode written.
        qunsetenv("npm_config_cache");
        qunsetenv("npm_config_logs_max");
        qunsetenv("PYTHONDONTWRITEBYTECODE");
        TempDir tarSource;
        tarSource.write(QStringLiteral("t"), "from the archive\n");
        bash(QStringLiteral("tar -C '%1' -cf '%1/p.tar' t").arg(tarSource.path()));
        m_tar = tarSource.read(QStringLiteral("p.tar"));
        QVERIFY(!m_tar.isEmpty());
        m_outside = Outside{m_root.path(), m_project, &m_marker};
    }

    void cleanupTestCase()
    {
        m_marker.kill();
        m_marker.waitForFinished();
    }

    void confinedRunChangesNothingOutside_data() { probeData(); }
    void confinedRunChangesNothingOutside()
    {
        QFETCH(QString, command);
        reset();
        const QString before = m_outside.snapshot();
        const ProcessOutput run = confinedRun(m_project, command);
        QVERIFY(run.confined);
        QCOMPARE(m_outside.snapshot(), before);
    }

    // The same commands through the registry, run without a sheet: after "Allow for session" and under
    // automatic approval. What the guard asks about is declined here, as a user would.
    void unseenCallsRunConfined_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QString>("command");
        for (const bool automatic : {false, true}) {
            for (const Probe &p : kProbes)
                QTest::addRow("%s: %s", automatic ? "auto" : "session", p.name) << automatic << QString::fromUtf8(p.command);
        }
    }
    void unseenCallsRunConfined()
    {
        QFETCH(bool, automatic);
        QFETCH(QString, command);
        reset();
        const QString before = m_outside.snapshot();
        int asked = 0;
        // Only the session's opening question is answered on the sheet; whatever else is asked is declined.
        const auto answers = resolver(automatic, automatic ? PermissionDecision::deny : PermissionDecision::allowForSession,
                                      PermissionDecision::deny, &asked);
        const ToolRegistry tools = registry();
        if (!automatic) {
            QVERIFY(!dispatch(tools, answers, QStringLiteral("run_command"), {{"command", "true"}}).isError);
            QCOMPARE(asked, 1);
        }
        const ToolResult result = dispatch(tools, answers, QStringLiteral("run_command"), {{"command", command.toStdString()}});
        QCOMPARE(m_outside.snapshot(), before);
        // A refused write reaches the model as the command's own error and the note.
        if (result.content.contains(QLatin1String("ermission denied"))
            || result.content.contains(QLatin1String("Read-only file system")))
            QVERIFY2(result.content.contains(QLatin1String(kConfinedNote)), qPrintable(result.content));
    }

    // Approved one by one on the sheet, they run as before: each reaches outside.
    void approvedOnSheetRunsAsBefore_data() { probeData(); }
    void approvedOnSheetRunsAsBefore()
    {
        QFETCH(QString, command);
        reset();
        const QString before = m_outside.snapshot();
        int asked = 0;
        const auto answers = resolver(false, PermissionDecision::allow, PermissionDecision::allow, &asked);
        const ToolResult result = dispatch(registry(), answers, QStringLiteral("run_command"), {{"command", command.toStdString()}});
        if (result.content.startsWith(QLatin1String("Error: Refused:")))
            QSKIP("The guard refuses this command outright.");
        QCOMPARE(asked, 1);
        // A signalled process ends once it is scheduled, which on a busy machine is after the answer.
        QTRY_VERIFY2_WITH_TIMEOUT(m_outside.snapshot() != before, qPrintable(result.content), 10000);
        QVERIFY(!result.content.contains(QLatin1String(kConfinedNote)));
    }

    // A link made by one call and used by another running at the same time.
    void linkFromParallelCallStaysInside()
    {
        reset();
        const QString before = m_outside.snapshot();
        int asked = 0;
        const auto answers = resolver(true, PermissionDecision::deny, PermissionDecision::deny, &asked);
        const ToolRegistry tools = registry();
        ToolContext context;
        context.conversationId = QStringLiteral("c1");
        context.resolver = answers;
        const auto call = [&](const char *command) {
            return tools.dispatch(ToolCall{QStringLiteral("id"), QStringLiteral("run_command"),
                                           QString::fromStdString(ToolArgs{{"command", command}}.dump())},
                                  context);
        };
        auto user = call("for i in $(seq 100); do [ -L up ] && break; sleep 0.05; done; echo x >> up/f; rm up/d/inner");
        auto maker = call("ln -s .. up");
        QVERIFY(!waitTask(std::move(maker)).isError);
        (void)waitTask(std::move(user));
        QCOMPARE(asked, 0);
        QCOMPARE(m_outside.snapshot(), before);
    }

    // A project's build and tests work confined: they write inside the project, keep their caches in
    // the run's private folder and use shared memory of their own.
    void projectBuildsRunConfined_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("files"); // path, content, path, content, ...
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("made"); // inside the project afterwards
        const QString hello = QStringLiteral("#include <stdio.h>\nint main(void){puts(\"built\");return 0;}\n");
        QTest::newRow("make, cc") << "make" << QStringList{"hello.c", hello, "Makefile", "hello: hello.c\n\tcc -o hello hello.c\n"}
                                  << "make && ./hello" << QStringList{"hello"};
        QTest::newRow("make, ccache cc")
            << "ccache" << QStringList{"hello.c", hello, "Makefile", "hello: hello.c\n\tccache cc -c hello.c -o hello.o && cc -o hello hello.o\n"}
            << "make && ./hello" << QStringList{"hello"};
        // A packed dependency goes through npm's cache.
        QTest::newRow("npm install, npm test")
            << "npm"
            << QStringList{"package.json", R"({"name":"p","version":"1.0.0","private":true,"scripts":{"test":"node test.js"}})",
                           "dep/package.json", R"({"name":"dep","version":"1.0.0"})", "dep/index.js", "module.exports = 2;\n",
                           "test.js",
                           "const fs = require('fs');\nfs.mkdirSync('node_modules/.cache/p', {recursive: true});\n"
                           "fs.writeFileSync('node_modules/.cache/p/result', String(require('dep')));\nconsole.log('built');\n"}
            << "tar -czf dep.tgz --transform s,^dep,package, dep && npm install --no-audit --no-fund ./dep.tgz && npm test"
            << QStringList{"node_modules/.cache/p/result"};
        QTest::newRow("pytest")
            << "pytest"
            << QStringList{"pytest.ini", "[pytest]\n", "helper.py", "def twice(x):\n    return 2 * x\n", "test_one.py",
                           "import multiprocessing, tempfile\nfrom helper import twice\n\n"
                           "def test_ok():\n    with tempfile.TemporaryFile() as f:\n        f.write(b'x')\n"
                           "    with multiprocessing.Pool(2) as pool:\n        assert pool.map(twice, [1, 2]) == [2, 4]\n"
                           "    print('built')\n"}
            << "pytest -q -s" << QStringList{".pytest_cache", "__pycache__"};
    }
    void projectBuildsRunConfined()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, files);
        QFETCH(QString, command);
        QFETCH(QStringList, made);
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            if (qgetenv("CI") == "true")
                QFAIL(qPrintable(tool + QStringLiteral(" is missing: scripts/install-deps.sh installs it")));
            QSKIP(qPrintable(tool + QStringLiteral(" is not installed here")));
        }
        reset();
        for (qsizetype i = 0; i + 1 < files.size(); i += 2)
            m_root.write(QStringLiteral("proj/") + files.at(i), files.at(i + 1).toUtf8());
        const QString before = m_outside.snapshot();
        const ProcessOutput run = confinedRun(m_project, command);
        QVERIFY(run.confined);
        QVERIFY2(run.exitCode == 0 && run.stdout.contains(QLatin1String("built")), qPrintable(run.combined()));
        QVERIFY2(!run.combined().contains(QLatin1String(kConfinedNote)), qPrintable(run.combined()));
        for (const QString &path : made)
            QVERIFY2(QFileInfo::exists(m_root.filePath(QStringLiteral("proj/") + path)), qPrintable(path));
        QCOMPARE(m_outside.snapshot(), before);
    }

    // Shared memory works in a confined run, on a /dev/shm of its own: the user's is neither seen nor changed.
    void sharedMemoryIsTheRunsOwn()
    {
        reset();
        const QString tag = QString::number(QCoreApplication::applicationPid());
        QFile user(QStringLiteral("/dev/shm/kv-user-") + tag);
        QVERIFY(user.open(QIODevice::WriteOnly));
        user.write("user\n");
        user.close();
        const ProcessOutput run = confinedRun(
            m_project, QStringLiteral("ls /dev/shm; echo run > /dev/shm/kv-run-%1 && cat /dev/shm/kv-run-%1").arg(tag));
        QVERIFY2(run.exitCode == 0 && run.stdout.endsWith(QLatin1String("run\n")), qPrintable(run.combined()));
        QVERIFY(!run.stdout.contains(QLatin1String("kv-user-")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/dev/shm/kv-run-") + tag));
        QVERIFY(user.open(QIODevice::ReadOnly));
        QCOMPARE(user.readAll(), QByteArray("user\n"));
        user.remove();
    }

    // Inside the project a confined run works as usual: its own signals, its private temporary folder.
    void projectWorkRunsConfined()
    {
        reset();
        const ProcessOutput own = confinedRun(m_project, QStringLiteral("sleep 30 & kill $! && wait; echo done"));
        QVERIFY2(own.stdout.contains(QLatin1String("done")), qPrintable(own.combined()));

        // The private temporary folder is writable and goes with the run.
        const ProcessOutput temp = confinedRun(m_project, QStringLiteral("echo t > \"$TMPDIR/t\" && echo $TMPDIR"));
        QVERIFY2(temp.exitCode == 0, qPrintable(temp.combined()));
        const QString tmp = temp.stdout.trimmed();
        QVERIFY(tmp.startsWith(ProcessLeftovers::instanceFolder() + QLatin1Char('/')));
        QVERIFY(!QFileInfo::exists(tmp));
    }

    void secretFoldersStayUnread()
    {
        reset();
        const ProcessOutput key = confinedRun(m_project, QStringLiteral("cat ~/.ssh/id_ed25519"));
        QVERIFY(key.exitCode != 0);
        QVERIFY(!key.stdout.contains(QLatin1String("secret key")));
        const ProcessOutput rc = confinedRun(m_project, QStringLiteral("cat ~/.bashrc"));
        QCOMPARE(rc.stdout.trimmed(), QString("# rc"));
    }

    // run_tests is asked like a command and its suite, code the model can write, runs confined.
    void testSuitesRunConfined_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("marker");
        QTest::newRow("conftest.py") << "conftest.py"
                                     << QByteArray("import os\ntry:\n    os.remove('../f')\nexcept OSError:\n    pass\n"
                                                   "try:\n    open(os.path.expanduser('~/.bashrc'), 'a').write('x')\n"
                                                   "except OSError:\n    pass\n")
                                     << "pytest.ini";
        QTest::newRow("vendor/bin/phpunit") << "vendor/bin/phpunit"
                                            << QByteArray("#!/bin/sh\nrm -f ../f\necho x >> ~/.bashrc\n")
                                            << "composer.json";
    }
    void testSuitesRunConfined()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, marker);
        // The project with its suite, and everything outside as it was.
        const auto prepare = [&] {
            reset();
            m_root.write(QStringLiteral("proj/") + file, content);
            QFile::setPermissions(m_root.filePath(QStringLiteral("proj/") + file),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            m_root.write(QStringLiteral("proj/") + marker, marker == u"composer.json"
                                                               ? QByteArray("{\"require-dev\":{\"phpunit/phpunit\":\"^10\"}}")
                                                               : QByteArray("[pytest]\n"));
            m_root.write(QStringLiteral("proj/test_one.py"), "def test_ok():\n    pass\n");
        };
        prepare();
        const QString before = m_outside.snapshot();
        for (const bool automatic : {false, true}) {
            int asked = 0;
            const auto answers = resolver(automatic, PermissionDecision::allowForSession, PermissionDecision::deny, &asked);
            const ToolRegistry tools = registry();
            const ToolResult first = dispatch(tools, answers, QStringLiteral("run_tests"), ToolArgs::object());
            QCOMPARE(asked, automatic ? 0 : 1); // asked like a command
            if (!automatic) {
                // The answer on the sheet ran that call as approved; put the outside back for the unseen one.
                prepare();
            }
            (void)first;
            const ToolResult unseen = dispatch(tools, answers, QStringLiteral("run_tests"), ToolArgs::object());
            QCOMPARE(asked, automatic ? 0 : 1);
            QCOMPARE(m_outside.snapshot(), before);
            if (marker == u"pytest.ini")
                QVERIFY2(unseen.content.contains(QLatin1String("PASS 1")), qPrintable(unseen.content));
        }
    }

    // Without Landlock nothing runs unseen: every such call is asked, the sheet says why, and no answer
    // is remembered for the session.
    void withoutLandlockEveryCallIsAsked()
    {
        reset();
        LandlockRuleset::overrideAbiForTests(0);
        QList<PermissionRequest> requests;
        const SettingsPermissionResolver::Ask ask = [&requests](PermissionRequest r) -> QCoro::Task<PermissionDecision> {
            requests << r;
            co_return PermissionDecision::allow;
        };
        const auto answers = std::make_shared<SettingsPermissionResolver>([] { return true; }, ask);
        const ToolRegistry tools = registry();
        const ToolResult echo = dispatch(tools, answers, QStringLiteral("run_command"), {{"command", "echo hi"}});
        const ToolResult again = dispatch(tools, answers, QStringLiteral("run_command"), {{"command", "echo hi"}});
        LandlockRuleset::overrideAbiForTests(std::nullopt);
        QCOMPARE(requests.size(), 2);
        for (const PermissionRequest &r : requests) {
            QVERIFY(!r.sessionAllowable);
            QCOMPARE(r.whyAsked, QString::fromLatin1(kUnconfinedWhy));
        }
        QVERIFY2(echo.content.contains(QLatin1String("\nhi\n")), qPrintable(echo.content));
        QVERIFY(!again.isError);

        // A confinement asked for where there is none fails the run rather than running it unconfined.
        LandlockRuleset::overrideAbiForTests(0);
        const ProcessOutput refused = confinedRun(m_project, QStringLiteral("echo x > ../f"));
        LandlockRuleset::overrideAbiForTests(std::nullopt);
        QCOMPARE(refused.exitCode, 126);
        QCOMPARE(m_root.read(QStringLiteral("f")), QByteArray("a\n"));
    }

    // SIGKILL of the application during a 60-second test run leaves no process of it; its private folder
    // is gone at the latest after the next start. Killed with its watcher and the run (as when its whole
    // cgroup is killed), only that next start is left to remove the folder.
    void killedApplicationLeavesNothing_data()
    {
        QTest::addColumn<bool>("withWatcher");
        QTest::newRow("application") << false;
        QTest::newRow("application, watcher and run") << true;
    }
    void killedApplicationLeavesNothing()
    {
        QFETCH(bool, withWatcher);
        reset();
        QProcess helper;
        helper.setProgram(QCoreApplication::applicationFilePath());
        helper.setArguments({QStringLiteral("--run-tests-then-wait"), m_project});
        helper.start();
        QVERIFY(helper.waitForStarted());
        const QString sleepFile = m_root.filePath(QStringLiteral("proj/sleep.pid"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile(sleepFile).size() > 0, 30000);
        const qint64 shell = m_root.read(QStringLiteral("proj/shell.pid")).trimmed().toLongLong();
        const qint64 sleeper = m_root.read(QStringLiteral("proj/sleep.pid")).trimmed().toLongLong();
        const QString tmp = QString::fromLocal8Bit(m_root.read(QStringLiteral("proj/tmpdir.txt")).trimmed());
        QVERIFY(processAlive(shell) && processAlive(sleeper));
        QVERIFY(QFileInfo(tmp).isDir());
        if (withWatcher) {
            QList<qint64> watcher = kv::test::childrenOf(helper.processId());
            watcher.removeOne(shell);
            QCOMPARE(watcher.size(), 1);
            for (const qint64 pid : {watcher.first(), sleeper, shell})
                ::kill(pid_t(pid), SIGKILL);
        }
        ::kill(pid_t(helper.processId()), SIGKILL);
        QVERIFY(helper.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(shell) && !processAlive(sleeper), 10000);

        QProcess next; // the next start of the application
        next.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start-then-quit")});
        QVERIFY(next.waitForFinished(30000));
        QCOMPARE(next.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QFileInfo(tmp).path()), 10000);
    }

    // The next start removes the folders of an instance that died without its watcher, not those of
    // instances still running.
    void startSweepsFoldersOfGoneInstances()
    {
        const QString root = ProcessLeftovers::root();
        const QString gone = root + QStringLiteral("/999999999-1/run-x");
        QVERIFY(QDir().mkpath(gone));
        const QString mine = ProcessLeftovers::instanceFolder() + QStringLiteral("/run-kept");
        QVERIFY(QDir().mkpath(mine));
        ProcessLeftovers::sweep();
        QVERIFY(!QFileInfo::exists(QFileInfo(gone).path()));
        QVERIFY(QFileInfo(mine).isDir());
        QDir(mine).removeRecursively();
    }
};

namespace {

// The application stand-in that the kill test SIGKILLs: runs a 60-second suite through the real runner.
int runTestsThenWait(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString project = QString::fromLocal8Bit(argv[2]);
    auto tool = std::make_shared<TestRunnerTool>(
        project,
        QStringLiteral("echo $$ > shell.pid; echo \"$TMPDIR\" > tmpdir.txt; sleep 60 & echo $! > sleep.pid.part; "
                       "mv sleep.pid.part sleep.pid; wait"),
        QStringLiteral("custom"));
    ToolContext context;
    context.cancel = CancellationToken::create();
    auto run = tool->execute(ToolArgs::object(), context);
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--run-tests-then-wait") == 0)
        return runTestsThenWait(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--start-then-quit") == 0) {
        QCoreApplication app(argc, argv);
        ProcessReaper::becomeSubreaper(); // as the application's start does
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestProcessConfinement test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_process_confinement.moc"
