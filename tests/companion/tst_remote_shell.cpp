/*
 * Checks how RemoteShell builds an install command for ssh and how it words the outcome. Exit
 * codes, quoting and target checks are tested directly, without a process. For real runs
 * installPackage() gives a stream of output lines, and collect() drains it into a Run so that a
 * test can look at the lines and the failure together. One test puts a stub script in the place of
 * ssh; the later ones log in to an sshd described by environment variables read in initTestCase(),
 * and are guarded for when there is none.
 */
#include "companion/remote_shell.h"
#include "installer_package.h"
#include "service_required.h"
#include "temp_dir.h"
#include "wait_task.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// What one install run gave. The lines received before a failure are kept, so both members can be
// filled at once.
struct Run {
    QStringList lines;
    // Unset when the stream came to its normal end.
    std::optional<QString> failure;
};

// Takes the stream by value, so the coroutine owns it across its suspensions. Only a
// RemoteShellException becomes a failure; other exceptions pass on to the caller.
QCoro::Task<Run> collect(QCoro::AsyncGenerator<QString> stream)
{
    Run run;
    try {
        // A range-based for cannot be used here, because both begin() and the increment have to be
        // awaited.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
            run.lines << *it;
    } catch (const RemoteShellException &e) {
        run.failure = e.message();
    }
    co_return run;
}

// Writes a script into the directory and makes it runnable. The path is good only as long as the
// TempDir exists.
QString executable(const TempDir &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir.write(name, script);
    // Adds the execute bits to the permissions the file already has; without them the script could
    // not be started as a program.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    return path;
}

} // namespace

// The remote install over a real sshd on loopback (started by the test environment), through an
// ssh wrapper with its own configuration.
class TestRemoteShell : public QObject {
    Q_OBJECT
private:
    // Path of the environment's ssh wrapper. Empty means there is no sshd, which is what the tests
    // that need one check first.
    QString m_ssh;
    QString m_target;
    QString m_sshdDir;

    // A wrapper like the environment's, with some lines of its configuration replaced.
    QString wrapper(const TempDir &dir, const QString &identity, const QString &knownHosts)
    {
        // IdentitiesOnly stops ssh from offering keys held by an agent; one of those could log in
        // and hide the refusal a test waits for. The file names are fixed, so a second wrapper in
        // the same directory replaces the first.
        const QString config = dir.write(QStringLiteral("ssh_config"),
                                         QStringLiteral("Host 127.0.0.1\n  Port %1\n  IdentityFile %2\n  IdentitiesOnly yes\n"
                                                        "  UserKnownHostsFile %3\n  LogLevel ERROR\n")
                                             .arg(qEnvironmentVariable("KV_SSHD_PORT"), identity, knownHosts)
                                             .toUtf8());
        // With -F ssh reads this file in place of the user's and the system's configuration. exec
        // lets ssh take over the shell's process, so its exit code arrives unchanged, and "$@"
        // keeps each argument whole.
        return executable(dir, QStringLiteral("ssh"), "#!/bin/sh\nexec /usr/bin/ssh -F " + config.toUtf8() + " \"$@\"\n");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_ssh = qEnvironmentVariable("KV_SSH");
        m_target = qEnvironmentVariable("KV_SSH_TARGET");
        m_sshdDir = qEnvironmentVariable("KV_SSHD_DIR");
    }

    // ssh uses 255 for its own errors and otherwise passes on the remote command's code. So only
    // 255 may lead to a sentence about the connection or the login; 124 and 127 have sentences of
    // their own, and other codes belong to the installer.
    void describeExitOnlyBlamesSshForItsOwnCode_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("sentence");
        const QString reach = QStringLiteral("SSH could not reach the server. Is Tailscale connected on both ends and Tailscale SSH turned on there?");
        QTest::newRow("255, public key refused") << 255 << QStringList{"kvtest@mini: Permission denied (publickey)."}
                                                 << "The server refused the SSH login. Turn on Tailscale SSH there with: sudo tailscale set --ssh";
        QTest::newRow("255, nothing said") << 255 << QStringList{" ", ""} << reach;
        // What ssh said is added in brackets after the general sentence.
        QTest::newRow("255, refused connection") << 255 << QStringList{"ssh: connect to host mini port 22: Connection refused"}
                                                 << reach + " (ssh: connect to host mini port 22: Connection refused)";
        // The words look like a network problem, but code 1 came from the installer, so the text
        // must not change who is blamed.
        QTest::newRow("1 that mentions a timeout is the installer's")
            << 1 << QStringList{"download: Operation timed out"} << "The installer exited with code 1. download: Operation timed out";
        QTest::newRow("1 that mentions publickey") << 1 << QStringList{"checked publickey"} << "The installer exited with code 1. checked publickey";
        QTest::newRow("2, nothing said") << 2 << QStringList{} << "The installer exited with code 2.";
        QTest::newRow("124") << 124 << QStringList{"x"} << "The command on the server did not finish in time.";
        QTest::newRow("127") << 127 << QStringList{"sh: install.sh: not found"} << "korvaneServer is not installed on the server.";
    }

    void describeExitOnlyBlamesSshForItsOwnCode()
    {
        QFETCH(int, code);
        QFETCH(QStringList, lines);
        QFETCH(QString, sentence);
        QCOMPARE(RemoteShell::describeExit(code, lines), sentence);
    }

    void commandAndArguments()
    {
        const QString command = RemoteShell::installCommand({"--yes", "--skip-sysctl", "--with", "ostrel,router"});
        // The archive arrives on standard input, hence the "-" given to tar. The steps are joined
        // with &&, so a failed unpacking never gets as far as the installer.
        QVERIFY(command.startsWith(QStringLiteral("mkdir -p ~/korvaneServer && tar xzf - -C ~/korvaneServer && chmod +x "
                                                  "~/korvaneServer/mini/install.sh ~/korvaneServer/mini/korvaneServer && ")));
        // Arguments are quoted one by one, while the path is not, because the remote shell would
        // not expand a quoted "~".
        QVERIFY(command.endsWith(QStringLiteral("~/korvaneServer/mini/install.sh '--yes' '--skip-sysctl' '--with' 'ostrel,router'")));
        // A single quote cannot appear inside single quotes, so the text is closed, an escaped
        // quote is added and it is opened again: it's becomes 'it'\''s'.
        QCOMPARE(RemoteShell::shellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
        // BatchMode makes ssh fail where it would ask a question, and accept-new takes an unknown
        // host key but not a changed one. The "--" ends the options, so a command such as "-x" is
        // not read as one.
        QCOMPARE(RemoteShell::sshArgs(QStringLiteral("ann@mini"), QStringLiteral("-x")),
                 (QStringList{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new", "-T",
                              "ann@mini", "--", "-x"}));
    }

    void targetsThatCouldBeOptionsAreRefused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("valid");
        QTest::newRow("user@host") << "ann@mini.tail1234.ts.net" << true;
        // Has text on both sides of the @, so only the leading dash gives it away; ssh would take
        // it as an option.
        QTest::newRow("option") << "-oProxyCommand=x@h" << false;
        QTest::newRow("no user") << "@mini" << false;
        QTest::newRow("no @") << "mini" << false;
        QTest::newRow("no host") << "ann@" << false;
        QTest::newRow("blank inside") << "ann@mini x" << false;
        QTest::newRow("tab") << "ann@mini\tx" << false;
        QTest::newRow("newline") << "ann@mini\n-oX" << false;
        // An invisible character inside the host is refused just like a blank.
        QTest::newRow("control character") << QStringLiteral("ann@mi\u0001ni") << false;
        QTest::newRow("empty") << "" << false;
    }

    void targetsThatCouldBeOptionsAreRefused()
    {
        QFETCH(QString, target);
        QFETCH(bool, valid);
        QCOMPARE(RemoteShell::isValidTarget(target), valid);
    }

    void refusedTargetNeverStartsSsh()
    {
        TempDir dir;
        const QString marker = dir.filePath(QStringLiteral("ran"));
        // Adds one line with its arguments for each start, so the marker file shows how often it
        // ran and with which target.
        const QString stub = executable(dir, QStringLiteral("ssh"), "#!/bin/sh\necho \"$*\" >> " + marker.toUtf8() + "\n");
        // The temporary RemoteShell lives until waitTask() returns, as both are part of one full
        // expression.
        const Run run = waitTask(collect(RemoteShell(stub).installPackage({"--yes"}, "x", QStringLiteral("-oProxyCommand=x@h"))));
        QCOMPARE(run.failure, std::optional<QString>(QStringLiteral("The SSH target must look like user@host.")));
        // A valid run afterwards, awaited to its end, is the only one the stub ever saw: a refused
        // run that had been started would have come first.
        const Run valid = waitTask(collect(RemoteShell(stub).installPackage({"--yes"}, "x", QStringLiteral("ann@mini"))));
        QCOMPARE(valid.failure, std::nullopt);
        QFile log(marker);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Trimming removes the last newline, which would otherwise add an empty entry and make the
        // count 2.
        const QList<QByteArray> seen = log.readAll().trimmed().split('\n');
        QCOMPARE(seen.size(), 1);
        QVERIFY2(seen.first().contains("ann@mini") && !seen.first().contains("ProxyCommand"), seen.first().constData());

        // A program that cannot be started has no exit code, so this failure has a sentence of its
        // own.
        const Run missing = waitTask(collect(RemoteShell(dir.filePath(QStringLiteral("nope"))).installPackage({}, "x", "a@b")));
        QVERIFY2(missing.failure && missing.failure->startsWith(QStringLiteral("Could not start ssh: ")),
                 qPrintable(missing.failure.value_or(QStringLiteral("no failure"))));
    }

    void installsThroughSshd()
    {
        KV_REQUIRE_SERVICE(!m_ssh.isEmpty(), "sshd", "no sshd in this environment");
        // The argument holds blanks and both kinds of quote, and has to come through ssh and the
        // remote shell as one piece.
        const Run run = waitTask(collect(RemoteShell(m_ssh).installPackage({"--model", "it's a \"model\" name"}, installerPackage(0), m_target)));
        QVERIFY2(!run.failure, qPrintable(run.failure.value_or(QString())));
        QVERIFY2(run.lines.contains(QStringLiteral("arg:it's a \"model\" name")), qPrintable(run.lines.join(" | ")));
        QVERIFY(run.lines.contains(QStringLiteral("arg:--model")));
        // Lines from standard error arrive in the same stream as those from standard output.
        QVERIFY(run.lines.contains(QStringLiteral("note on stderr")));
        // The blanks around the words must survive, so lines are handed on untrimmed.
        QVERIFY(run.lines.contains(QStringLiteral("  amber-bison-cedar-delta-ember-fjord  ")));
    }

    void installerExitCodeAndALargeArchive()
    {
        KV_REQUIRE_SERVICE(!m_ssh.isEmpty(), "sshd", "no sshd in this environment");
        // The package's installer ends with code 2 here, and what it said is added to the
        // sentence.
        const Run failed = waitTask(collect(RemoteShell(m_ssh).installPackage({}, installerPackage(2), m_target)));
        QCOMPARE(failed.failure, std::optional<QString>(QStringLiteral("The installer exited with code 2. note on stderr")));
        QVERIFY(failed.lines.contains(QStringLiteral("note on stderr"))); // lines already given stay

        const QByteArray big = installerPackage(0, true, 5 * 1024 * 1024);
        // Makes sure that compression has not shrunk the archive: 5 * 1024 * 1024 is 5,242,880
        // bytes, and more than 5,000,000 must remain for this to be a large transfer.
        QVERIFY(big.size() > 5 * 1000 * 1000);
        const Run run = waitTask(collect(RemoteShell(m_ssh).installPackage({"--yes"}, big, m_target)));
        QVERIFY2(!run.failure, qPrintable(run.failure.value_or(QString())));
        QVERIFY(run.lines.contains(QStringLiteral("arg:--yes")));
    }

    void loginProblemsAreSshsOwn()
    {
        KV_REQUIRE_SERVICE(!m_ssh.isEmpty(), "sshd", "no sshd in this environment");
        TempDir dir;
        // A key the server does not know.
        QProcess::execute(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", dir.filePath(QStringLiteral("other_key"))});
        // No host key is recorded here. accept-new lets an unknown one through, so the run gets as
        // far as the login and fails on the client key alone.
        const QString known = dir.write(QStringLiteral("known_hosts"), QByteArray());
        const Run refused = waitTask(collect(RemoteShell(wrapper(dir, dir.filePath(QStringLiteral("other_key")), known))
                                                 .installPackage({}, installerPackage(0), m_target)));
        QCOMPARE(refused.failure, std::optional<QString>(QStringLiteral(
                                      "The server refused the SSH login. Turn on Tailscale SSH there with: sudo tailscale set --ssh")));

        // A host key that changed since it was recorded.
        TempDir other;
        QProcess::execute(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", other.filePath(QStringLiteral("k"))});
        // A public key file holds type, key and comment. Only the first two belong after the host
        // in a known_hosts line.
        const QByteArray wrongKey = other.read(QStringLiteral("k.pub")).split(' ').mid(0, 2).join(' ');
        // known_hosts writes a host on a port other than 22 as [host]:port; without that form the
        // entry would not match and the key would count as unknown.
        const QString changed = dir.write(QStringLiteral("known_hosts2"),
                                          "[127.0.0.1]:" + qgetenv("KV_SSHD_PORT") + " " + wrongKey + "\n");
        // Uses the client key from the sshd's own directory, so the recorded host key is what
        // stops this run.
        const Run rejected = waitTask(collect(RemoteShell(wrapper(dir, m_sshdDir + QStringLiteral("/client_key"), changed))
                                                  .installPackage({}, installerPackage(0), m_target)));
        // Checks the start and one phrase only, since the rest of the sentence is ssh's own
        // output.
        QVERIFY2(rejected.failure && rejected.failure->startsWith(QStringLiteral("SSH could not reach the server."))
                     && rejected.failure->contains(QStringLiteral("Host key verification failed")),
                 qPrintable(rejected.failure.value_or(QStringLiteral("no failure"))));
        QVERIFY(!rejected.lines.contains(QStringLiteral("arg:--yes")));
    }
};

QTEST_GUILESS_MAIN(TestRemoteShell)
#include "tst_remote_shell.moc"
