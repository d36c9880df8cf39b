/*
 * Feeds TailscaleStatus the output of small shell scripts written into a temporary folder, so no
 * real Tailscale is needed. answering() builds a script body with chosen output and exit code,
 * fakeTool() makes it an executable file, and read() runs it while waitFor() waits for the result.
 * The tests of field values and device lookup skip the process and give kRunning straight to
 * parse(). The slow-tool test also measures whether the event loop keeps turning during the wait.
 */
#include "core/platform/tailscale_status.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace kv;
using namespace std::chrono_literals;

namespace {

// A signed-in answer with traps. The second User key is what the UserID turns into when printed
// with 15 significant digits, so a lookup through such a number would find the wrong login. Of the
// three Peer entries n2 is no object and is skipped, which leaves two; n3 has a text for Online
// and lacks addresses and an OS. The DNS names end in a dot that parsing removes.
const QByteArray kRunning = R"({"BackendState":"Running","Self":{"DNSName":"box.tail1234.ts.net.",)"
                            R"("TailscaleIPs":["100.101.102.103"],"UserID":1234567890123456,"SSH_HostKeys":["k"]},)"
                            R"("User":{"1234567890123456":{"LoginName":"ann@example.com"},)"
                            R"("1234567890123460":{"LoginName":"wrong@example.com"}},)"
                            R"("Peer":{"n1":{"DNSName":"mini.tail1234.ts.net.","HostName":"mini","Online":true,)"
                            R"("TailscaleIPs":["100.64.0.2","fd7a:115c:a1e0:ab12:4843:cd96:6258:b240"],"OS":"macOS"},)"
                            R"("n2":"not a device",)"
                            R"("n3":{"DNSName":"nas.tail1234.ts.net.","HostName":"nas","Online":"yes"}}})";

// Writes an executable stand-in for the Tailscale tool; body is shell.
QString fakeTool(const kv::test::TempDir &dir, const QByteArray &body)
{
    const QString path = dir.write(QStringLiteral("bin/tailscale"), "#!/bin/sh\n" + body + "\n");
    // Adds the owner's execute right to what the file already has; toolThatCannotStart uses the
    // same write() without this step to get a file that will not run.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// A tool that prints out on stdout, err on stderr and exits with code.
QByteArray answering(const QByteArray &out, const QByteArray &err, int code)
{
    QByteArray body;
    // The quoted EOF stops the shell from expanding anything in out, so JSON comes through
    // unchanged. out must not hold a line that is just EOF.
    body += "cat <<'EOF'\n" + out + "\nEOF\n";
    // err is put in single quotes, so it must not contain one itself.
    if (!err.isEmpty())
        body += "echo '" + err + "' >&2\n";
    body += "exit " + QByteArray::number(code);
    return body;
}

} // namespace

// Reading `tailscale status --json` through a stand-in script, and finding tailnet devices.
class TestTailscaleStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsTheTool_data()
    {
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("online");
        QTest::addColumn<int>("peers");
        QTest::addColumn<QString>("error");

        QTest::newRow("running") << kRunning << QByteArray() << 0
                                 << QStringLiteral("Connected as ann@example.com \u00b7 box.tail1234.ts.net") << true << 2
                                 << QString();
        // A state in the JSON counts even with exit code 1: the summary comes from NeedsLogin, and
        // the text on stderr does not become an error.
        QTest::newRow("logged out, exit 1")
            << QByteArray(R"({"BackendState":"NeedsLogin","Self":{"DNSName":""}})") << QByteArray("Logged out.") << 1
            << QStringLiteral("Tailscale is installed but not signed in") << false << 0 << QString();
        // Output that is not JSON, with a failing exit, becomes the error text; as stderr is
        // empty, stdout is used, trimmed of its spaces.
        QTest::newRow("plain text, exit 1, nothing on stderr")
            << QByteArray("  failed to connect to local tailscaled  ") << QByteArray() << 1
            << QStringLiteral("Tailscale is not responding (failed to connect to local tailscaled)") << false << 0
            << QStringLiteral("failed to connect to local tailscaled");
        QTest::newRow("plain text, stderr wins")
            << QByteArray("usage") << QByteArray("tailscaled is not running") << 1
            << QStringLiteral("Tailscale is not responding (tailscaled is not running)") << false << 0
            << QStringLiteral("tailscaled is not running");
        // Valid JSON is not enough when the exit code is 1: without BackendState the run counts as
        // failed. The same lack with exit 0 gives the state unknown and no error, as a later row
        // shows.
        QTest::newRow("JSON without a state, exit 1")
            << QByteArray(R"({"Self":{}})") << QByteArray("no state") << 1
            << QStringLiteral("Tailscale is not responding (no state)") << false << 0 << QStringLiteral("no state");
        QTest::newRow("stopped") << QByteArray(R"({"BackendState":"Stopped"})") << QByteArray() << 0
                                 << QStringLiteral("Tailscale is signed in but disconnected") << false << 0 << QString();
        QTest::newRow("waiting for approval")
            << QByteArray(R"({"BackendState":"NeedsMachineAuth"})") << QByteArray() << 0
            << QStringLiteral("This computer is waiting for approval in the Tailscale admin console") << false << 0
            << QString();
        QTest::newRow("other state") << QByteArray(R"({"BackendState":"Starting"})") << QByteArray() << 0
                                     << QStringLiteral("Tailscale state: Starting") << false << 0 << QString();
        // Peer is an array here instead of an object, and is read as no devices rather than as an
        // error.
        QTest::newRow("no state, exit 0") << QByteArray(R"({"Peer":[]})") << QByteArray() << 0
                                          << QStringLiteral("Tailscale state: unknown") << false << 0 << QString();
        // Removing the final dot leaves an empty name, which counts as none, and User has no entry
        // for 7. With neither name nor login the summary says unknown, yet online() is true
        // because the state is Running.
        QTest::newRow("a lone dot as name, no login")
            << QByteArray(R"({"BackendState":"Running","Self":{"DNSName":".","UserID":7},"User":{"8":{}}})")
            << QByteArray() << 0 << QStringLiteral("Connected as unknown") << true << 0 << QString();
        // Without a login the device name takes its place, so it appears on both sides of the dot.
        QTest::newRow("name without login")
            << QByteArray(R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net."}})") << QByteArray() << 0
            << QStringLiteral("Connected as box.ts.net \u00b7 box.ts.net") << true << 0 << QString();
        // A number where DNSName needs text turns the whole status into an error, so online() is
        // false although the state says Running.
        QTest::newRow("wrong type of a text")
            << QByteArray(R"({"BackendState":"Running","Self":{"DNSName":5}})") << QByteArray() << 0
            << QStringLiteral("Tailscale is not responding (type must be string, but is number)") << false << 0
            << QStringLiteral("type must be string, but is number");
        // One bad list in one device also fails the whole status; compare n2 in kRunning, where an
        // entry that is no object is merely skipped.
        QTest::newRow("wrong type of a list")
            << QByteArray(R"({"BackendState":"Running","Peer":{"p":{"TailscaleIPs":"100.64.0.2"}}})") << QByteArray()
            << 0 << QStringLiteral("Tailscale is not responding (type must be array, but is string)") << false << 0
            << QStringLiteral("type must be array, but is string");
        QTest::newRow("not an object") << QByteArray("{ broken") << QByteArray() << 0
                                       << QStringLiteral("Tailscale is not responding (Tailscale status is not a JSON object)")
                                       << false << 0 << QStringLiteral("Tailscale status is not a JSON object");
    }

    void readsTheTool()
    {
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QFETCH(int, code);
        QFETCH(QString, summary);
        QFETCH(bool, online);
        QFETCH(int, peers);
        QFETCH(QString, error);
        kv::test::TempDir dir;
        const QString tool = fakeTool(dir, answering(out, err, code));
        // The first candidate does not exist, so read() has to pass over it and use the second.
        const TailscaleStatus status =
            kv::test::waitFor(TailscaleStatus::read({dir.filePath(QStringLiteral("missing")), tool}));
        QVERIFY(status.installed);
        QCOMPARE(status.summary(), summary);
        QCOMPARE(status.online(), online);
        QCOMPARE(status.peers.size(), peers);
        QCOMPARE(status.error.value_or(QString()), error);
    }

    void runningStatusFields()
    {
        const TailscaleStatus s = TailscaleStatus::parse(QString::fromUtf8(kRunning));
        QCOMPARE(s.dnsName, std::optional<QString>(QStringLiteral("box.tail1234.ts.net")));
        QCOMPARE(s.ip, std::optional<QString>(QStringLiteral("100.101.102.103")));
        // The user id is looked up by its exact decimal text, not a rounded double.
        QCOMPARE(s.loginName, std::optional<QString>(QStringLiteral("ann@example.com")));
        QCOMPARE(s.peers.size(), 2);
        const TailscalePeer &mini = s.peers.at(0);
        QCOMPARE(mini.dnsName, QStringLiteral("mini.tail1234.ts.net"));
        QCOMPARE(mini.hostName, QStringLiteral("mini"));
        QVERIFY(mini.online);
        QCOMPARE(mini.os, std::optional<QString>(QStringLiteral("macOS")));
        // Only the JSON literal true counts as online.
        QCOMPARE(s.peers.at(1).hostName, QStringLiteral("nas"));
        QVERIFY(!s.peers.at(1).online);
        QVERIFY(!s.peers.at(1).os);
    }

    void toolMissing()
    {
        kv::test::TempDir dir;
        const QStringList nowhere{dir.filePath(QStringLiteral("a/tailscale")), dir.path()}; // a folder is no tool
        QVERIFY(!TailscaleStatus::binaryPath(nowhere));
        const TailscaleStatus status = kv::test::waitFor(TailscaleStatus::read(nowhere));
        QVERIFY(!status.installed);
        QVERIFY(!status.online());
        QVERIFY(status.peers.isEmpty());
        QVERIFY(!status.error);
        QCOMPARE(status.summary(), QStringLiteral("Tailscale is not installed"));
    }

    void runsTheToolDirectlyWithItsArguments()
    {
        // The answer carries what the tool was given: SHLVL and its two arguments.
        kv::test::TempDir dir;
        // The values travel back inside BackendState, because a state that is not recognised is
        // kept word for word in backendState.
        const QString tool = fakeTool(dir, "printf '{\"BackendState\":\"%s|%s|%s|%s\"}' \"$SHLVL\" \"$#\" \"$1\" \"$2\"");
        const TailscaleStatus status = kv::test::waitFor(TailscaleStatus::read({tool}));
        QCOMPARE(status.backendState, std::optional<QString>(QStringLiteral("1|2|status|--json")));
    }

    void toolThatHangsIsGivenUp()
    {
        kv::test::TempDir dir;
        // exec turns the shell into sleep, so stopping the started process stops the sleep itself
        // and leaves no child behind.
        const QString tool = fakeTool(dir, "exec sleep 30");
        const TailscaleStatus status = kv::test::waitFor(TailscaleStatus::read({tool}, 300ms));
        QVERIFY(status.installed);
        QVERIFY(status.error);
        QVERIFY(status.summary().startsWith(QStringLiteral("Tailscale is not responding (")));
    }

    // The wait for the tool runs on the event loop: a 10 ms timer keeps firing while a tool that
    // takes 5 s is waited for, or given up and stopped. The shell script keeps a child (sleep)
    // that outlives a kill of the script itself.
    void aSlowToolNeverHoldsTheEventLoop_data()
    {
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<bool>("answers");
        // The tool needs 5 s: 15000 ms leaves room for its answer, 1000 ms ends the wait long
        // before it.
        QTest::newRow("answers after 5 s") << 15000 << true;
        QTest::newRow("given up after 1 s") << 1000 << false;
    }

    void aSlowToolNeverHoldsTheEventLoop()
    {
        QFETCH(int, limitMs);
        QFETCH(bool, answers);
        kv::test::TempDir dir;
        fakeTool(dir, "sleep 5\n" + answering(kRunning, {}, 0));
        // Found where a package puts it on this system: on the search path.
        const QByteArray path = qgetenv("PATH");
        // The folder goes in front so that the fake wins over a Tailscale that is really
        // installed. The candidates must be asked for after this.
        qputenv("PATH", QFile::encodeName(dir.filePath(QStringLiteral("bin"))) + ':' + path);

        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longestGap = 0;
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            longestGap = qMax(longestGap, now - last);
            last = now;
            ++ticks;
        });
        ticker.start();
        const TailscaleStatus status =
            kv::test::waitFor(TailscaleStatus::read(TailscaleStatus::defaultBinaryCandidates(), std::chrono::milliseconds(limitMs)));
        const qint64 waited = clock.elapsed();
        ticker.stop();
        // PATH is put back before the checks, since a failing check returns at once and would
        // leave the changed PATH to later tests.
        qputenv("PATH", path);

        QVERIFY(status.installed);
        QCOMPARE(status.online(), answers);
        QCOMPARE(status.error.has_value(), !answers);
        // A wait that blocked would show as a gap of about 5 s, or about 1 s when given up.
        QVERIFY2(longestGap < 1000, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
        // A loop that never turned would record no gap at all, so the ticks are counted too. The
        // bar is a tenth of the ideal rate: 5000 ms of waiting needs more than 50 ticks, where
        // about 500 are possible.
        QVERIFY2(ticks > waited / 100, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(waited)));
    }

    void toolThatCannotStart()
    {
        kv::test::TempDir dir;
        const QString notExecutable = dir.write(QStringLiteral("tailscale"), "#!/bin/sh\n");
        const TailscaleStatus status = kv::test::waitFor(TailscaleStatus::read({notExecutable}));
        // The file exists, so the tool counts as installed; that it cannot be run shows up as an
        // error instead.
        QVERIFY(status.installed);
        QVERIFY(status.error && !status.error->isEmpty());
        QVERIFY(status.peers.isEmpty());
    }

    void peerMatches_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("found");
        QTest::newRow("MagicDNS name") << QStringLiteral("mini.tail1234.ts.net") << true;
        QTest::newRow("full URL, upper case") << QStringLiteral("https://MINI.tail1234.ts.net:8443/v1") << true;
        QTest::newRow("name with port") << QStringLiteral("mini.tail1234.ts.net:8443") << true;
        QTest::newRow("name with trailing dot") << QStringLiteral("mini.tail1234.ts.net.") << true;
        QTest::newRow("host name") << QStringLiteral(" Mini ") << true;
        QTest::newRow("IPv4 with path") << QStringLiteral("100.64.0.2/v1") << true;
        // The last group must not be taken for a port, although a colon comes before it as in a
        // name with port.
        QTest::newRow("full-form IPv6") << QStringLiteral("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240") << true;
        QTest::newRow("bracketed IPv6 with port") << QStringLiteral("[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:8080")
                                                  << true;
        QTest::newRow("IPv6 URL") << QStringLiteral("http://[FD7A:115c:a1e0:ab12:4843:cd96:6258:b240]:8080/v1") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("another name") << QStringLiteral("mini2.tail1234.ts.net") << false;
        QTest::newRow("another address") << QStringLiteral("100.64.0.20") << false;
        // Seven groups instead of eight: neither cutting off a port nor comparing part of the
        // address may turn this into mini.
        QTest::newRow("IPv6 missing a group") << QStringLiteral("fd7a:115c:a1e0:ab12:4843:cd96:6258") << false;
    }

    void peerMatches()
    {
        QFETCH(QString, host);
        QFETCH(bool, found);
        const TailscaleStatus s = TailscaleStatus::parse(QString::fromUtf8(kRunning));
        const std::optional<TailscalePeer> peer = s.peer(host);
        QCOMPARE(peer.has_value(), found);
        if (found)
            QCOMPARE(peer->hostName, QStringLiteral("mini"));
    }
};

QTEST_GUILESS_MAIN(TestTailscaleStatus)
#include "tst_tailscale_status.moc"
