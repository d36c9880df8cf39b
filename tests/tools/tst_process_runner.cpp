/*
 * Runs real shell commands through runProcess and checks the output, exit code, time-out,
 * cancellation and clean-up of whatever processes the commands leave behind. waitTask turns each
 * started run into its ProcessOutput, while the helpers at the top gather evidence from outside
 * the runner, through pid files written by the scripts and through /proc. The process tests tell
 * three states apart: running, zombie (ended, but its entry is still in /proc) and gone, which
 * also needs somebody to have reaped it. The slots share one process, with its environment and
 * adopted children, so several tests use sleeps of unique length to find only their own. Two
 * further tests cover the environment and the lookup of programs that tools get.
 */
#include "session_processes.h"
#include "test_env.h"
#include "core/process/process_reaper.h"
#include "tools/process_runner.h"
#include "wait_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace kv;
using kv::test::processAlive;
using kv::test::waitTask;
using namespace std::chrono_literals;

namespace {

// An empty or non-numeric file yields 0, because toLongLong gives 0 on failure. Files that cannot
// be opened are skipped, so the size of the list tells how many scripts got as far as writing.
QList<qint64> pidsIn(const QString &folder)
{
    QList<qint64> pids;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.pid")}, QDir::Files)) {
        QFile f(folder + QLatin1Char('/') + name);
        if (f.open(QIODevice::ReadOnly))
            pids << f.readAll().trimmed().toLongLong();
    }
    return pids;
}

// A shell that starts a child shell, which starts a grandchild; each writes its pid, then all sleep.
QStringList treeScript(const QString &folder)
{
    // The inner script stands in single quotes, so its $$ and $! are expanded by the child shell
    // and not by the parent. Four files result: the two shells and one background sleep of each.
    // The closing wait keeps both shells alive until something kills them.
    const QString script = QStringLiteral(
        "echo $$ > '%1/parent.pid'; "
        "sh -c 'echo $$ > \"%1/child.pid\"; sleep 100 & echo $! > \"%1/grandchild.pid\"; wait' & "
        "sleep 100 & echo $! > '%1/sleeper.pid'; wait").arg(folder);
    return {QStringLiteral("-c"), script};
}


// Live processes whose command line is exactly these words (a zombie has none).
QList<qint64> pidsRunning(const QStringList &words)
{
    // The kernel shows arguments in cmdline separated by NUL with one more at the end, so
    // {"sleep", "300.5"} becomes sleep\0300.5\0. Comparing the whole text keeps out a shell that
    // merely has the same words inside its -c script.
    const QByteArray wanted = words.join(QChar(0)).toLocal8Bit() + '\0';
    QList<qint64> pids;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(name));
        // Names such as "self" are not numbers and drop out here, so a process is not listed
        // twice. A process that ends during the scan just fails to open or reads as empty. Between
        // fork and exec a child still shows its parent's command line, which is why callers retry.
        if (number && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll() == wanted)
            pids << pid;
    }
    return pids;
}

// A sleep nobody else runs, so the test can find it wherever it went.
QString uniqueSeconds(int whole)
{
    // The process id and a counter become the fraction: with whole 300 and pid 4321, the first
    // call gives "300.43211" and the second "300.43212". The sleep still lasts about 300 seconds,
    // but its command line differs from that of other calls and of a parallel test run.
    static int n = 0;
    return QStringLiteral("%1.%2%3").arg(whole).arg(QCoreApplication::applicationPid()).arg(++n);
}

// A zombie keeps its /proc entry until it is reaped, so !exists(pid) proves more than death: it
// proves that the process was also waited for.
bool exists(qint64 pid)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Relies on processAlive answering false for a process that has ended but has not been reaped.
bool isZombie(qint64 pid)
{
    return exists(pid) && !processAlive(pid);
}

// The pid a command wrote to this file (by renaming it into place), 0 until then.
qint64 pidFrom(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

} // namespace

// Private slots are the tests, run in the order of declaration; a slot ending in _data supplies
// the rows for the slot of the same name. initTestCase runs once before them, so the home
// directory is already isolated when the first command starts.
class TestProcessRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void plainRun()
    {
        const ProcessOutput out = waitTask(
            runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}));
        // The two streams must arrive separately, and a non-zero exit code is an ordinary result,
        // not a time-out or a cancellation.
        QCOMPARE(out.stdout, QStringLiteral("out\n"));
        QCOMPARE(out.stderr, QStringLiteral("err\n"));
        QCOMPARE(out.exitCode, 3);
        QVERIFY(!out.timedOut && !out.cancelled);
    }

    void argumentsAreNotShellText()
    {
        // printf repeats its format for each further argument, so every argument comes back
        // followed by a bar. Had a shell read the text, $HOME would have been expanded, the
        // semicolon would have split the command and "a b" would have become two arguments.
        const ProcessOutput out = waitTask(
            runProcess(QStringLiteral("printf"), {QStringLiteral("%s|"), QStringLiteral("$HOME; rm -rf x"), QStringLiteral("a b")}));
        QCOMPARE(out.stdout, QStringLiteral("$HOME; rm -rf x|a b|"));
    }

    void stdinCwdAndEnvironment()
    {
        QTemporaryDir dir;
        RunProcessOptions options;
        options.stdin = QStringLiteral("hällo");
        options.cwd = dir.path();
        options.environment = QMap<QString, QString>{{QStringLiteral("KV_X"), QStringLiteral("1")},
                                                     {QStringLiteral("TERM"), QStringLiteral("xterm")}};
        // cat returns only once its input is closed, so the run also shows that stdin is closed
        // after the text. cat adds no newline, hence the folder follows "hällo" directly. NO_COLOR
        // is not among the options and comes from the tool defaults, while TERM replaces the
        // default "dumb".
        const ProcessOutput out = waitTask(runProcess(
            QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cat; pwd; echo $KV_X $TERM $NO_COLOR")}, options));
        // The canonical path is needed because the temporary folder may be reached through a
        // symbolic link, which pwd would print resolved.
        QCOMPARE(out.stdout, QStringLiteral("hällo") + QDir(dir.path()).canonicalPath() + QStringLiteral("\n1 xterm 1\n"));
    }

    void signalDeathIsNegative()
    {
        const ProcessOutput out =
            waitTask(runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -9 $$")}));
        // Death by signal is reported as the negated signal number, so SIGKILL gives -9 and cannot
        // be mistaken for an exit code, which is 0 to 255.
        QCOMPARE(out.exitCode, -9);
    }

    void missingProgram()
    {
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("kv-no-such-program"), {}));
        // A program that cannot be started is still a normal ProcessOutput, with 127 as a shell
        // would report it.
        QCOMPARE(out.exitCode, 127);
        QVERIFY(out.stdout.isEmpty());
        QVERIFY2(out.stderr.startsWith(QStringLiteral("Could not start kv-no-such-program: ")), qPrintable(out.stderr));
        // Something must follow the prefix, but its wording is left open because it may depend on
        // the system.
        QVERIFY(out.stderr.size() > QStringLiteral("Could not start kv-no-such-program: ").size());
        QVERIFY(!out.timedOut && !out.cancelled);
    }

    // A time-out kills the whole tree, grandchildren included, not only the direct children.
    void timeoutKillsTheTree()
    {
        QTemporaryDir dir;
        RunProcessOptions options;
        options.timeout = 5s;
        QElapsedTimer clock;
        clock.start();
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sh"), treeScript(dir.path()), options));
        const qint64 took = clock.elapsed();
        QVERIFY(out.timedOut);
        QVERIFY(!out.cancelled);
        QCOMPARE(out.exitCode, -9);
        // The limit, not an early kill; how long the kill and reaping take afterwards depends on the load.
        QVERIFY2(took >= 4500, qPrintable(QString::number(took)));
        const QList<qint64> pids = pidsIn(dir.path());
        // Four pids prove that the whole tree was up before the limit struck; with fewer, the loop
        // below would pass without having checked the missing processes.
        QCOMPARE(pids.size(), 4);
        for (qint64 pid : pids)
            QTRY_VERIFY2_WITH_TIMEOUT(!processAlive(pid), qPrintable(QStringLiteral("pid %1 survived").arg(pid)), 10000);
    }

    // The same limit for a command without a shell or children, where the direct process is the
    // only one to end.
    void plainSleepTimesOut()
    {
        RunProcessOptions options;
        options.timeout = 5s;
        QElapsedTimer clock;
        clock.start();
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sleep"), {QStringLiteral("100")}, options));
        QVERIFY(out.timedOut);
        // Killed, not waited for: a sleep that ran its course would end with 0.
        QCOMPARE(out.exitCode, -9);
        QVERIFY2(clock.elapsed() >= 4500, qPrintable(QString::number(clock.elapsed())));
    }

    void cancelKillsTheTree()
    {
        QTemporaryDir dir;
        auto token = CancellationToken::create();
        RunProcessOptions options;
        options.cancel = token;
        // The timer needs a running event loop, so it fires while waitTask waits. Half a second
        // normally lets the tree start, but the number of pid files is not checked here, since a
        // slow machine may be cancelled earlier.
        QTimer::singleShot(500, [token] { token->cancel(); });
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sh"), treeScript(dir.path()), options));
        QVERIFY(out.cancelled);
        QVERIFY(!out.timedOut);
        for (qint64 pid : pidsIn(dir.path()))
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
    }

    // The token is cancelled before the run begins, so no later signal can announce it; the runner
    // has to look at the token's state itself.
    void alreadyCancelledKillsRightAfterStart()
    {
        auto token = CancellationToken::create();
        token->cancel();
        RunProcessOptions options;
        options.cancel = token;
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sleep"), {QStringLiteral("30")}, options));
        QVERIFY(out.cancelled);
        QVERIFY(!out.timedOut);
        QCOMPARE(out.exitCode, -9); // killed; a sleep that ran its course would end with 0
    }

    void captureCap()
    {
        // Writes 5 MiB (5242880 bytes) to stdout, then a line to stderr. The shell's exit code is
        // that of the last echo, so 0 shows that the command ran to its end although the capture
        // was full.
        const ProcessOutput out = waitTask(
            runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("yes | head -c 5242880; echo done >&2")}));
        QCOMPARE(out.exitCode, 0);
        QVERIFY(!out.timedOut);
        const qint64 kept = out.stdout.size() + out.stderr.size();
        // At least 4 MiB (4194304) must be kept and less than the 5 MiB written. The text is
        // ASCII, so characters and bytes count the same. The range leaves room for a little more
        // than the bare 4 MiB.
        QVERIFY2(kept >= 4194304 && kept < 5242880, qPrintable(QString::number(kept)));
        QVERIFY(out.stdout.startsWith(QStringLiteral("y\ny\n")));
    }

    void invalidUtf8IsReplaced_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        // The doubled backslashes leave octal escapes for the shell's printf. \351 and \350 are
        // single Latin-1 letters but incomplete sequences in UTF-8, so each becomes one
        // replacement character and the text around them survives.
        QTest::newRow("Latin-1") << "printf 'caf\\351 cr\\350me\\n'"
                                 << QStringLiteral("caf\uFFFD cr\uFFFDme\n");
        // The euro sign is the three bytes \342 \202 \254. The pause makes them arrive in two
        // reads, so the decoder must carry the unfinished bytes over instead of replacing them at
        // once.
        QTest::newRow("euro split across writes") << "printf '\\342\\202'; sleep 0.3; printf '\\254!'"
                                                  << QStringLiteral("€!");
        // Here the missing third byte never comes, so the held-back bytes must be turned into one
        // replacement character when the output ends.
        QTest::newRow("cut off at the end") << "printf 'a\\342\\202'" << QStringLiteral("a\uFFFD");
    }
    void invalidUtf8IsReplaced()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script}));
        QCOMPARE(out.exitCode, 0);
        QCOMPARE(out.stdout, expected);
    }

    void grandchildHoldingOutputDoesNotHoldTheAnswer()
    {
        const QString seconds = uniqueSeconds(120);
        // The background subshell inherits stdout and keeps it open for about two minutes. A
        // runner that waited for end of file instead of the command's exit would return only then,
        // with "late" in the text.
        const ProcessOutput out = waitTask(runProcess(
            QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("(sleep %1; echo late) & echo early").arg(seconds)}));
        QCOMPARE(out.stdout.trimmed(), QStringLiteral("early"));
        QCOMPARE(out.exitCode, 0);
        // The answer came while the grandchild still holds the output open.
        QList<qint64> holding;
        // The assignment sits inside the retried expression, so each attempt scans /proc anew and
        // the last list stays available. A failed check leaves the test, so first() is reached
        // only with exactly one entry.
        QTRY_COMPARE_WITH_TIMEOUT((holding = pidsRunning({QStringLiteral("sleep"), seconds})).size(), 1, 10000);
        QCOMPARE(::kill(pid_t(holding.first()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!exists(holding.first()), 10000);
    }

    // Processes that left the command's session or were orphaned by a double fork come back to us as
    // subreaper: the time-out and Stop end them with the command and reap them, nothing is left.
    void escapedProcessesEndWithTheRun_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("stop");
        // The subshell exits at once and leaves the sleep orphaned in a session of its own, where
        // a signal to the command's process group does not reach it. The trailing sleep 100 keeps
        // the command itself running until it is stopped.
        const QString setsid = QStringLiteral("(setsid sleep %1 &); sleep 100");
        // Here the middle shell exits and orphans the sleep, which stays in the command's session
        // but is no longer its descendant.
        const QString doubleFork = QStringLiteral("(sh -c 'sleep %1 & exit'); sleep 100");
        QTest::newRow("setsid, time-out") << setsid << false;
        QTest::newRow("double fork, time-out") << doubleFork << false;
        QTest::newRow("setsid, Stop") << setsid << true;
        QTest::newRow("double fork, Stop") << doubleFork << true;
    }
    void escapedProcessesEndWithTheRun()
    {
        QFETCH(QString, script);
        QFETCH(bool, stop);
        const QString seconds = uniqueSeconds(300);
        const QStringList escaped{QStringLiteral("sleep"), seconds};
        QList<qint64> seen;
        QTimer watch;
        auto token = CancellationToken::create();
        // The escaped sleep is gone by the time the answer arrives, so its pid has to be noted
        // during the run. In the Stop rows the first sighting also triggers the cancellation, so
        // it cannot come before the process has escaped.
        connect(&watch, &QTimer::timeout, [&] {
            for (qint64 pid : pidsRunning(escaped)) {
                if (!seen.contains(pid))
                    seen << pid;
            }
            if (stop && !seen.isEmpty())
                token->cancel();
        });
        watch.start(20);
        RunProcessOptions options;
        options.timeout = 5s;
        options.cancel = token;
        const ProcessOutput out =
            waitTask(runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script.arg(seconds)}, options));
        watch.stop();

        QCOMPARE(out.cancelled, stop);
        QCOMPARE(out.timedOut, !stop);
        // Shows that the escape really took place; without it, a sleep that never started would
        // pass the checks below.
        QCOMPARE(seen.size(), 1);
        const qint64 pid = seen.first();
        // There is no retry here: killing and reaping must both be finished when the run gives its
        // answer.
        QVERIFY2(!exists(pid), qPrintable(QStringLiteral("pid %1 is still there").arg(pid)));
        QVERIFY(pidsRunning(escaped).isEmpty());
    }

    // A process that left the session ends while its parent, which never waits, still runs; it comes
    // back to us as a zombie once the command ends, by itself or by Stop, and is reaped.
    void setsidZombieIsReaped_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("command ends") << false;
        QTest::newRow("Stop") << true;
    }
    void setsidZombieIsReaped()
    {
        QFETCH(bool, stop);
        QTemporaryDir dir;
        const QString seconds = uniqueSeconds(300);
        // exec turns the command's shell into the sleep under the same pid. The background child
        // therefore has a parent that never calls wait, and it stays a zombie once it has written
        // its pid.
        const QString script =
            QStringLiteral("setsid sh -c 'echo $$ > z.part && mv z.part z.pid' & exec sleep %1").arg(seconds);
        auto token = CancellationToken::create();
        RunProcessOptions options;
        options.cwd = dir.path();
        options.cancel = token;
        // The task is kept and awaited further down, so the test can step in while the command
        // runs.
        auto run = runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script}, options);
        qint64 zombie = 0;
        // The pid is tested first, so isZombie is not asked about 0 while the file is still
        // missing.
        QTRY_VERIFY_WITH_TIMEOUT((zombie = pidFrom(dir.filePath(QStringLiteral("z.pid")))) > 0 && isZombie(zombie), 10000);
        QList<qint64> leader;
        QTRY_COMPARE_WITH_TIMEOUT((leader = pidsRunning({QStringLiteral("sleep"), seconds})).size(), 1, 10000);
        // Cancelling goes through the runner; the signal ends the command behind its back, so that
        // run must not be reported as cancelled.
        if (stop)
            token->cancel();
        else
            QCOMPARE(::kill(pid_t(leader.first()), SIGTERM), 0);
        const ProcessOutput out = waitTask(std::move(run));
        QCOMPARE(out.cancelled, stop);
        QTRY_VERIFY2_WITH_TIMEOUT(!exists(zombie), qPrintable(QStringLiteral("pid %1 is still there").arg(zombie)), 10000);
    }

    void combined_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stdout only") << "ok\n" << "" << "ok";
        QTest::newRow("stderr only") << "" << "bad" << "bad";
        // Each stream is trimmed, and one that is blank after trimming gets no separator. The
        // heading line appears only when both have text.
        QTest::newRow("blank stderr") << " ok " << " \n" << "ok";
        QTest::newRow("both") << "a\n" << "\nb\n" << "a\n--- stderr ---\nb";
    }
    void combined()
    {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, expected);
        ProcessOutput o;
        o.stdout = out;
        o.stderr = err;
        QCOMPARE(o.combined(), expected);
    }

    void environmentPath()
    {
        const QByteArray home = qgetenv("HOME");
        const QByteArray path = qgetenv("PATH");
        // With an empty HOME there must be no home-based entries. The fixed folders come first and
        // the inherited ones follow; from "/opt/x::/usr/bin:/opt/y" the empty entry is dropped,
        // /usr/bin is already present, and only /opt/x and /opt/y are added.
        qputenv("HOME", "");
        qputenv("PATH", "/opt/x::/usr/bin:/opt/y");
        const auto env = toolEnvironment();
        QCOMPARE(env.value(QStringLiteral("PATH")),
                 QStringLiteral("/Applications/Xcode.app/Contents/Developer/usr/bin:/Library/Developer/CommandLineTools/"
                                "usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:"
                                "/sbin:/opt/x:/opt/y"));
        qputenv("HOME", "/home/u");
        const QStringList withHome = toolEnvironment().value(QStringLiteral("PATH")).split(QLatin1Char(':'));
        // Nine fixed folders fill positions 0 to 8, so the seven folders below HOME start at
        // position 9.
        QCOMPARE(withHome.mid(9, 7),
                 QStringList({"/home/u/.local/bin", "/home/u/flutter/bin", "/home/u/fvm/default/bin",
                              "/home/u/.composer/vendor/bin", "/home/u/.config/composer/vendor/bin",
                              "/home/u/.docker/bin", "/home/u/.nvm/current/bin"}));
        qputenv("CI", "true");
        // A value passed in replaces the whole PATH instead of being merged. An inherited CI is
        // kept, and "1" is only the default when it is unset, as the check after qunsetenv shows.
        auto extra = toolEnvironment(QMap<QString, QString>{{QStringLiteral("PATH"), QStringLiteral("/only")}});
        QCOMPARE(extra.value(QStringLiteral("PATH")), QStringLiteral("/only"));
        QCOMPARE(extra.value(QStringLiteral("CI")), QStringLiteral("true"));
        QCOMPARE(extra.value(QStringLiteral("TERM")), QStringLiteral("dumb"));
        QCOMPARE(extra.value(QStringLiteral("NO_COLOR")), QStringLiteral("1"));
        qunsetenv("CI");
        QCOMPARE(toolEnvironment().value(QStringLiteral("CI")), QStringLiteral("1"));
        // The environment belongs to the whole test process, so later tests need their HOME and
        // PATH back.
        qputenv("HOME", home);
        qputenv("PATH", path);
    }

    void whichFollowsTheToolPath()
    {
        // /usr/bin stands before /bin in the tool path, so sh is found there even where both
        // folders have it. A program that is not found gives an empty optional.
        QCOMPARE(waitTask(which(QStringLiteral("sh"))), std::optional<QString>(QStringLiteral("/usr/bin/sh")));
        QVERIFY(!waitTask(which(QStringLiteral("kv-no-such-program"))));
    }

    // A command that ends by itself may leave work running; what ends later is reaped (no zombies pile
    // up), and what still runs is ended with the application.
    void leftoversAreReapedAndEndedAtExit()
    {
        // Both outlive the command. The one orphaned by a double fork ends later: the test ends it once it has
        // seen it, however slow the machine; the one that left the session runs on.
        const QString shortOne = uniqueSeconds(300);
        const QString longOne = uniqueSeconds(300);
        // A third waits for the test's word, then starts one more that left the session too, and ends.
        const QString lateOne = uniqueSeconds(300);
        QTemporaryDir dir;
        // The three-argument form of arg fills the places in one pass. The third part loops until
        // a file named "late" appears, and renames its pid file into place so the test cannot read
        // it half written.
        const QString script = QStringLiteral("(sh -c 'sleep %1 & exit'); (setsid sleep %2 &); "
                                              "(setsid sh -c 'while [ ! -e late ]; do sleep 0.02; done; "
                                              "setsid sleep %3 & echo $! > late.part; mv late.part late.pid' &)")
                                   .arg(shortOne, longOne, lateOne);
        RunProcessOptions options;
        options.cwd = dir.path();
        const ProcessOutput out = waitTask(runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script}, options));
        QCOMPARE(out.exitCode, 0);
        // The background children may not have reached their exec yet.
        QList<qint64> shortPids;
        QList<qint64> longPids;
        QTRY_COMPARE_WITH_TIMEOUT((shortPids = pidsRunning({QStringLiteral("sleep"), shortOne})).size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT((longPids = pidsRunning({QStringLiteral("sleep"), longOne})).size(), 1, 10000);

        QCOMPARE(::kill(pid_t(shortPids.first()), SIGTERM), 0);
        // The command is long finished, so its own run can no longer do the reaping; something
        // that outlives the run has to collect the orphan.
        QTRY_VERIFY_WITH_TIMEOUT(!exists(shortPids.first()), 30000);
        // Collecting one leftover must not end the others.
        QVERIFY(processAlive(longPids.first()));

        // Only the existence of the file matters to the waiting loop, so it is created and left
        // empty.
        QFile late(dir.filePath(QStringLiteral("late")));
        QVERIFY(late.open(QIODevice::WriteOnly));
        late.close();
        QList<qint64> latePids;
        // This sleep starts after the command has ended and in yet another session, so a list of
        // leftovers taken at the command's end would not contain it.
        QTRY_COMPARE_WITH_TIMEOUT((latePids = pidsRunning({QStringLiteral("sleep"), lateOne})).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pidFrom(dir.filePath(QStringLiteral("late.pid"))) == latePids.first(), 10000);

        // The checks that follow do not retry, so this call must return only after both processes
        // are killed and reaped.
        ProcessReaper::endAllNow(); // what the exit does
        for (const qint64 pid : {longPids.first(), latePids.first()})
            QVERIFY2(!exists(pid), qPrintable(QStringLiteral("pid %1 is still there").arg(pid)));
    }
};

// Supplies main with a QCoreApplication and no GUI, so it runs without a display. The moc include
// after it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
