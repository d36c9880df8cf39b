/*
 * Runs real shell commands through the run_command tool and checks the exact text and metadata
 * that come back, then checks when the user is asked first. The earlier tests call the tool
 * directly through run(), so no permission step is involved. The later ones dispatch through a
 * ToolRegistry with a test resolver, which is where approval, session answers and tier settings
 * take effect. The project folder and the home folder are shared by the whole class, so files left
 * by one test are there for the next.
 */
#include "temp_dir.h"
#include "tools/permission_resolver.h"
#include "tools/project/run_command_tool.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include "recording_resolver.h"

#include <QDir>
#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::TempDir;
using kv::test::RecordingResolver;
using kv::test::waitTask;

// Expected texts are compared whole, so a change to the heading, the blank lines or the exit code
// line of the output shows up here in many places.
class TestProjectRunCommand : public QObject {
    Q_OBJECT

    TempDir m_home;
    // Lives as long as the test object. Tests that need build/x.o write it themselves, because an
    // earlier rm -rf build may have removed it.
    TempDir m_project;

    // Calls execute() without a registry, so nobody is asked and a refusal seen here comes from
    // the tool itself. A null token is replaced by a fresh one that nothing cancels; leaving shell
    // empty leaves the choice to the tool.
    ToolResult run(const ToolArgs &args, CancellationTokenPtr token = {}, std::optional<QString> shell = {})
    {
        RunCommandTool tool(ProjectRoot(m_project.path()), 300, shell);
        ToolContext context;
        context.cancel = token ? token : CancellationToken::create();
        return waitTask(tool.execute(args, context));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A login zsh reads its start-up files from here, not from the real home.
        m_home.write(".zshrc", "");
        m_home.write(".zprofile", "");
        qputenv("HOME", m_home.path().toLocal8Bit());
        // zsh looks in ZDOTDIR before HOME, so setting HOME alone would not help if the variable
        // were already set in the environment. Child shells inherit both values.
        qputenv("ZDOTDIR", m_home.path().toLocal8Bit());
    }

    void printsHeadingOutputAndExitCode()
    {
        // The blanks around the command are trimmed before it is shown in the heading.
        const ToolResult ok = run({{"command", "  echo hi  "}});
        QCOMPARE(ok.content, QString("$ echo hi\nhi\n\nexit code 0"));
        QVERIFY(!ok.isError);
        QCOMPARE(ok.meta.exitCode, 0);
        QVERIFY(ok.meta.durationMs.has_value());
        QVERIFY(!ok.meta.truncated);

        QCOMPARE(run({{"command", "true"}}).content, QString("$ true\n(no output)\n\nexit code 0"));
        // A non-zero exit code marks the result as an error, yet the content keeps its normal form
        // without an "Error:" prefix.
        const ToolResult failed = run({{"command", "exit 2"}});
        QCOMPARE(failed.content, QString("$ exit 2\n(no output)\n\nexit code 2"));
        QVERIFY(failed.isError);
        QCOMPARE(failed.meta.exitCode, 2);

        // printf turns \033 into a real escape character, so the colour codes must be stripped
        // from the output, while the heading keeps the command as typed. Error output follows
        // standard output under its own marker.
        QCOMPARE(run({{"command", "printf 'out\\033[31m red\\033[0m\\n'; echo err >&2"}}).content,
                 QString("$ printf 'out\\033[31m red\\033[0m\\n'; echo err >&2\nout red\n--- stderr ---\nerr\n\nexit code 0"));
    }

    void runsInTheProjectWithTheLoginShell()
    {
        // pwd may print the path with links resolved, as when the temporary folder is itself
        // reached through one, hence the canonical path.
        QCOMPARE(run({{"command", "pwd"}}).content, "$ pwd\n" + QDir(m_project.path()).canonicalPath() + "\n\nexit code 0");
        QCOMPARE(run({{"command", "echo $TERM"}}).content, QString("$ echo $TERM\ndumb\n\nexit code 0"));
        // The version differs between machines, so the check is just that the heading is not
        // followed by an empty line.
        QVERIFY(!run({{"command", "echo $ZSH_VERSION"}}).content.startsWith("$ echo $ZSH_VERSION\n\n"));
        QCOMPARE(RunCommandTool::defaultShell(), QString("/bin/zsh"));
        // Without zsh another shell takes the command line the same way.
        QCOMPARE(run({{"command", "echo ${ZSH_VERSION:-none}"}}, {}, "/bin/sh").content,
                 QString("$ echo ${ZSH_VERSION:-none}\nnone\n\nexit code 0"));
    }

    void timesOut()
    {
        // The requested 2 seconds are raised to 5, as the message and the duration show. Output
        // printed before the deadline is kept below the message.
        const ToolResult r = run({{"command", "echo started; sleep 30"}, {"timeout_seconds", 2}});
        QCOMPARE(r.content, QString("Error: $ echo started; sleep 30\nTIMEOUT after 5s.\nstarted"));
        QVERIFY(r.isError);
        QVERIFY(r.meta.timedOut);
        // The lower bound leaves half a second of slack below 5 seconds. The upper one is well
        // under the 30 seconds of sleep, so it fails if the tool waits for the command to finish.
        QVERIFY(*r.meta.durationMs >= 4500 && *r.meta.durationMs < 15000);
    }

    void stopsWhenCancelled()
    {
        auto token = CancellationToken::create();
        // The timer fires while waitTask() is waiting, so that wait has to keep the event loop
        // running. The delay gives the shell time to print "started", which the result must still
        // contain.
        QTimer::singleShot(500, [token] { token->cancel(); });
        const ToolResult r = run({{"command", "echo started; sleep 30"}}, token);
        QCOMPARE(r.content, QString("Error: $ echo started; sleep 30\nCancelled by the user.\nstarted"));
        QVERIFY(r.meta.cancelled);
        QVERIFY(!r.meta.timedOut);
    }

    void refusesBeforeRunning()
    {
        RunCommandTool tool{ProjectRoot(m_project.path())};
        // precheck() returns the reason for a refusal without running anything.
        QCOMPARE(tool.precheck({{"command", "ls; sudo rm x"}}), std::optional<QString>("sudo is not available to the model"));
        // The helper bypasses the registry, so this refusal is made inside execute() and does not
        // depend on a prior precheck() call.
        QCOMPARE(run({{"command", "rm -rf ."}}).content,
                 QString("Error: Refused: recursive delete of the whole project. Ask the user to run it by hand if it "
                         "is really needed."));
        // A missing command and one of blanks alone are treated alike.
        QCOMPARE(run(ToolArgs::object()).content, QString("Error: command is required"));
        QCOMPARE(run({{"command", "   "}}).content, QString("Error: command is required"));
    }

    void dangerousCommandsAreAskedEveryTime()
    {
        m_project.write("build/x.o", "x");
        RunCommandTool tool{ProjectRoot(m_project.path())};
        const ToolArgs dangerous{{"command", "rm -rf build"}};
        QCOMPARE(tool.actionOf(dangerous), QString("dangerous"));
        // A command that is not session allowable must be confirmed again even after an "Allow for
        // session" answer. The sudo command below falls in the same group as the delete.
        QVERIFY(!tool.sessionAllowable(dangerous));
        QVERIFY(tool.sessionAllowable({{"command", "ls"}}));
        QVERIFY(!tool.sessionAllowable({{"command", "sudo ls"}}));
        QCOMPARE(waitTask(tool.permissionDetail(dangerous)),
                 "DESTRUCTIVE: this deletes or rewrites data.\n\ncd " + m_project.path() + "\nrm -rf build");
        QCOMPARE(waitTask(tool.permissionDetail({{"command", "ls"}})), "cd " + m_project.path() + "\nls");

        // Automatic approval and "for this session" cover the normal command, never the dangerous one.
        int asked = 0;
        // The first argument is asked whether automatic approval is on, here always yes; asked
        // counts the questions that still reach the user.
        auto resolver = test::sessionAllowingResolver([] { return true; }, &asked);
        ToolRegistry registry({std::make_shared<RunCommandTool>(ProjectRoot(m_project.path()))});
        ToolContext context;
        context.resolver = resolver;
        context.conversationId = "c";
        for (int i = 0; i < 2; ++i)
            (void)waitTask(registry.dispatch(ToolCall{"d", "run_command", R"({"command":"rm -rf build"})"}, context));
        // Both rounds asked, so neither automatic approval nor the first session answer carried
        // over. The plain command that follows leaves the count at 2.
        QCOMPARE(asked, 2);
        (void)waitTask(registry.dispatch(ToolCall{"n", "run_command", R"({"command":"true"})"}, context));
        QCOMPARE(asked, 2);
    }

    // Through the real registry and resolver, every sheet answered "Allow for session": the answer
    // covers later one-line normal commands only.
    void sessionAnswersCoverOneLineNormalCommandsOnly()
    {
        RunCommandTool tool{ProjectRoot(m_project.path())};
        const ToolArgs threeLines{{"command", "echo a\necho b\necho c\n"}};
        // Three lines have the normal, empty action and are still not session allowable, so the
        // action name alone does not decide it. The detail counts 3 lines: the closing newline
        // does not add a fourth.
        QVERIFY(!tool.sessionAllowable(threeLines));
        QCOMPARE(tool.actionOf(threeLines), QString());
        QCOMPARE(waitTask(tool.permissionDetail(threeLines)),
                 "cd " + m_project.path() + "\n3 lines:\necho a\necho b\necho c\n");
        // U+2028 is the Unicode line separator, so this counts as two lines although it holds no
        // "\n".
        QVERIFY(!tool.sessionAllowable({{"command", "echo a\u2028echo b"}}));

        bool autoApprove = false;
        int asked = 0;
        // Captures autoApprove by reference, so the loop below can switch automatic approval on
        // and off for the same resolver and keep the session answers given so far.
        auto resolver = test::sessionAllowingResolver([&autoApprove] { return autoApprove; }, &asked);
        ToolRegistry registry({std::make_shared<RunCommandTool>(ProjectRoot(m_project.path()))});
        ToolContext context;
        context.resolver = resolver;
        context.conversationId = "c";
        // The order matters: the first "true" is asked and its session answer covers the second.
        // The deletes, two-line commands and pipes into bash come in pairs to show that their
        // answer is not reused. With automatic approval on, the two-line command and the read
        // below ~/.ssh still ask, and just the last step passes unasked.
        const struct {
            bool automatic;
            const char *command;
            bool asks;
        } steps[] = {
            {false, "true", true},
            {false, "true", false},
            {false, "rm -rf build", true},
            {false, "rm -rf build", true},
            {false, "true\ntrue", true},
            {false, "true\ntrue", true},
            {false, "cat missing | bash", true},
            {false, "cat missing | bash", true},
            {true, "true\ntrue", true},
            {true, "cat ~/.ssh/none", true},
            {true, "echo fine", false},
        };
        for (const auto &step : steps) {
            autoApprove = step.automatic;
            const int before = asked;
            const ToolArgs args{{"command", step.command}};
            // dump() builds the JSON, so the newline inside a command is escaped correctly.
            const ToolResult r = waitTask(registry.dispatch(ToolCall{"id", "run_command", QString::fromStdString(args.dump())}, context));
            // Exit codes are not checked, since some commands fail by design; what matters is that
            // none was declined.
            QVERIFY2(!r.content.contains("declined"), qPrintable(r.content));
            QVERIFY2((asked > before) == step.asks, step.command);
        }
    }

    // A tool-wide allow runs normal commands unasked, never dangerous ones.
    void toolWideAllowDoesNotReachDangerousCommands()
    {
        RecordingResolver resolver(false);
        // The resolver lives on the stack, so the shared pointer gets a deleter that does nothing;
        // the default one would delete a local variable.
        auto shared = std::shared_ptr<RecordingResolver>(&resolver, [](RecordingResolver *) {});
        ToolRegistry registry({std::make_shared<RunCommandTool>(ProjectRoot(m_project.path()))},
                              {{"tools.tier.run_command", "allow"}});
        ToolContext context;
        context.resolver = shared;
        QCOMPARE(waitTask(registry.dispatch(ToolCall{"a", "run_command", R"({"command":"echo ok"})"}, context)).content,
                 QString("$ echo ok\nok\n\nexit code 0"));
        QCOMPARE(waitTask(registry.dispatch(ToolCall{"b", "run_command", R"({"command":"rm -rf build"})"}, context)).content,
                 QString("Error: The user declined run_command dangerous."));
        // One request for two commands: "echo ok" ran unasked and the delete was asked and
        // declined.
        QCOMPARE(resolver.requests.size(), 1);

        // A setting for the action itself is the user's explicit word.
        ToolRegistry explicitly({std::make_shared<RunCommandTool>(ProjectRoot(m_project.path()))},
                                {{"tools.tier.run_command", "allow"}, {"tools.tier.run_command.dangerous", "allow"}});
        m_project.write("build/x.o", "x");
        QCOMPARE(waitTask(explicitly.dispatch(ToolCall{"c", "run_command", R"({"command":"rm -rf build"})"}, context)).content,
                 QString("$ rm -rf build\n(no output)\n\nexit code 0"));
        // Still 1, so the second registry ran the delete without asking, although the resolver
        // would have declined it.
        QCOMPARE(resolver.requests.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestProjectRunCommand)
#include "tst_project_run_command.moc"
