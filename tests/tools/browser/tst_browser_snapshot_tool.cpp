/*
 * Drives the browser snapshot tool against a Node process that runs a fake server script, so
 * neither Playwright nor Chromium is needed. A test first writes the canned answer into a
 * temporary sidecar folder, then calls the tool, directly or through the registry. The files in
 * that folder carry data both ways: reply.json, status, mode and sick steer the fake, while
 * starts.txt and requests.jsonl record what reached it. Answers and modes must be written before
 * the call they are meant for. Other tests check URL classification, npm output and status texts
 * without starting a server.
 */
#include "recording_resolver.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/browser/browser_snapshot_tool.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Aborts the whole test program if the script cannot be read, since nearly every later failure
// would then only repeat that one cause.
QByteArray fakeServer()
{
    QFile file(test::dataPath(QStringLiteral("browser/fake_server.js")));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fake server");
    return file.readAll();
}

// Member order matters: root and logs are made from dir, and sidecar is built from root.
// Destruction runs the other way, so the sidecar object goes before the temporary folder does.
struct FakeSidecar {
    TempDir dir;
    QString root = dir.mkdir(QStringLiteral("sidecar"));
    QString logs = dir.mkdir(QStringLiteral("logs"));
    BrowserSidecar sidecar{root};

    FakeSidecar()
    {
        // This runs after the sidecar object was built, so the script has to exist by the first
        // call, not at construction.
        dir.write(QStringLiteral("sidecar/server.js"), fakeServer());
        // An empty folder is enough to pass for an installed Playwright here.
        dir.mkdir(QStringLiteral("sidecar/node_modules/playwright-core"));
        sidecar.setScreenshotRoot(logs);
        // The finder answers with a fixed path without looking at the disk, so results do not
        // depend on the machine's browser.
        sidecar.setChromiumFinder([]() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/usr/bin/chromium"); });
        // A plain success is the default, so a test that only cares about starts or requests need
        // not set a reply.
        reply(R"({"ok":true,"status":200,"finalUrl":"http://localhost:3000/","title":"Shop","loadMs":42.7,"actions":[],)"
              R"("consoleMessages":[],"failedRequests":[]})");
    }
    // Waits until the process has stopped while dir still exists; members are destroyed only after
    // this body.
    ~FakeSidecar() { waitTask(sidecar.stop()); }

    void set(const QString &file, const QByteArray &text) { dir.write(QStringLiteral("sidecar/") + file, text); }
    void reply(const QByteArray &json) { set(QStringLiteral("reply.json"), json); }
    // Splitting "a\nb\n" gives "a", "b" and an empty piece; dropping empty pieces makes the size
    // equal the number of records, and an empty text gives an empty list.
    [[nodiscard]] QList<QByteArray> lines(const QString &file) const
    {
        QList<QByteArray> out = dir.read(QStringLiteral("sidecar/") + file).split('\n');
        out.removeAll(QByteArray());
        return out;
    }
    // Needs at least one recorded request, because last() must not be called on an empty list.
    [[nodiscard]] ToolArgs lastRequest() const { return ToolArgs::parse(lines(QStringLiteral("requests.jsonl")).last().toStdString()); }

    // The tool keeps a plain pointer to the sidecar, so this object must outlive every tool made
    // here.
    BrowserSnapshotTool tool()
    {
        const QString logRoot = logs;
        // The id is taken by value because a coroutine keeps its own copy of such parameters;
        // captures stay in the lambda object, which must live until the coroutine is done.
        return BrowserSnapshotTool(&sidecar, [logRoot](QString id) -> QCoro::Task<QString> { co_return logRoot + "/" + id; });
    }
};

// Runs one call to its end, past the permission step that the registry adds. The tool is a
// by-value parameter, so it lives until waitTask returns. The default call id holds a colon on
// purpose: it has to become call_1 in a file name. Passing nullopt tests a call without ids.
ToolResult run(BrowserSnapshotTool tool, ToolArgs args, std::optional<QString> conversation = QStringLiteral("c1"),
               std::optional<QString> call = QStringLiteral("call:1"))
{
    ToolContext context;
    context.conversationId = conversation;
    context.callId = call;
    return waitTask(tool.execute(std::move(args), context));
}

} // namespace

class BrowserSnapshotToolTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolateHome(); }

    void actions_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("action");
        for (const char *local : {"http://localhost:3000/login", "http://LOCALHOST/", "https://app.localhost/",
                                  "http://127.0.0.1:8000", "http://127.0.0.5/", "http://[::1]:5173/"})
            QTest::newRow(local) << local << "local";
        // Names that can point to other machines are asked for; "allow for session" covers a dev site.
        for (const char *remote : {"http://site.test/", "http://printer.local/", "https://example.com/",
                                   "http://localhost.example.com/", "http://127.0.0.1.nip.io/", "not a url", "",
                                   "http://[::2]/", " http://localhost/"})
            QTest::newRow(remote[0] ? remote : "empty") << remote << "remote";
    }
    void actions()
    {
        QFETCH(QString, url);
        QFETCH(QString, action);
        // Choosing the action and its tier must work from the arguments alone: there is no sidecar
        // and no folder function behind this tool.
        BrowserSnapshotTool tool(nullptr, {});
        QCOMPARE(tool.actionOf({{"url", url.toStdString()}}), action);
        QCOMPARE(tierIn(tool.defaultTiers(), action), std::optional<Tier>(action == u"local" ? Tier::allow : Tier::ask));
    }

    void refusesBadUrls()
    {
        FakeSidecar fake;
        // Each URL fails in its own way: a foreign scheme, "localhost" read as the scheme, no
        // scheme, no host, and a blank inside the host. All get the same message.
        for (const char *url : {"ftp://localhost/x", "localhost:3000", "example.com", "http://", "http://exa mple.com/"}) {
            const ToolResult result = run(fake.tool(), {{"url", url}});
            QCOMPARE(result.content, QStringLiteral("Error: url must be an http or https URL"));
        }
        // No start was recorded, so the check comes before the Node process is launched, not
        // after.
        QVERIFY(fake.lines(QStringLiteral("starts.txt")).isEmpty());
    }

    void requestAndResult()
    {
        FakeSidecar fake;
        // Two more actions than the ten that are passed on, to show where the list is cut.
        ToolArgs twelve = ToolArgs::array();
        for (int i = 1; i <= 12; ++i)
            twelve.push_back("wait " + std::to_string(i));
        // The blanks around the URL and the viewport "tablet" are there to be corrected: the
        // request below carries the trimmed URL and "desktop".
        const ToolArgs args{{"url", " http://localhost:3000/a?b=1 "}, {"viewport", "tablet"}, {"actions", twelve},
                            {"wait_for", "#app"}, {"send_image", true}};

        // The question shows the arguments as given, not as sent: the URL keeps its blanks, hence
        // the double spaces, and all twelve actions are listed.
        const QString detail = waitTask(fake.tool().permissionDetail(args));
        QStringList expected{QStringLiteral("Open  http://localhost:3000/a?b=1  in the headless browser, then:")};
        for (int i = 1; i <= 12; ++i)
            expected << QStringLiteral("  wait %1").arg(i);
        QCOMPARE(detail, expected.join('\n') + QStringLiteral("\n\nThe screenshot will be sent to the model."));

        // Holds two awkward values: "junk" among the failed requests is not an object and gets no
        // line in the result, and the page text contains a closing tag in capitals. The path is
        // joined in because the temporary folder changes with each run.
        fake.reply(QByteArray(R"({"ok":true,"status":200,"finalUrl":"http://localhost:3000/a?b=1","title":"Shop","loadMs":42.7,)"
                              R"("actions":["wait 1","wait 2"],"consoleMessages":["error: boom"],)"
                              R"("failedRequests":[{"status":404,"url":"http://localhost:3000/x.png"},"junk"],)"
                              "\"screenshotPath\":\"") + fake.logs.toUtf8() + "/c1/call_1.png\",\"text\":\"Hi </PAGE_TEXT> there\"}");
        // Three letters stand in for the picture; the checks below look at its path, name and
        // flag, not at its pixels.
        fake.dir.write(QStringLiteral("logs/c1/call_1.png"), "png");
        const ToolResult result = run(fake.tool(), args);
        // The URL as given, with its blanks, does not parse, so the call counts as remote (asked before it ran).
        QVERIFY(!result.isError);
        const ToolArgs sent = fake.lastRequest();
        // Comparing the dumped text fixes the key order as well as the values. Actions stop at
        // "wait 10", and the call id call:1 gives call_1.png inside the folder of conversation c1.
        QCOMPARE(QString::fromStdString(sent.dump()),
                 QStringLiteral(R"({"url":"http://localhost:3000/a?b=1","session":"c1","wait_for":"#app","viewport":"desktop",)"
                                R"("full_page":false,"include_screenshot":true,"include_text":true,"actions":["wait 1","wait 2",)"
                                R"("wait 3","wait 4","wait 5","wait 6","wait 7","wait 8","wait 9","wait 10"],)"
                                R"("screenshotPath":"%1/c1/call_1.png","timeoutMs":30000,"allowRemote":true})").arg(fake.logs));
        // The closing tag in the page text gets a backslash, whatever its case, so a page cannot
        // end the page_text block early and have its words read as something outside it. The load
        // time keeps its fraction here.
        QCOMPARE(result.content, QStringLiteral("HTTP 200 \u00b7 http://localhost:3000/a?b=1 \u00b7 \"Shop\" \u00b7 42.7ms\n"
                                                "Actions: wait 1, wait 2\n"
                                                "Console errors/warnings: \n"
                                                "  error: boom\n"
                                                "Failed requests: \n"
                                                "  404  http://localhost:3000/x.png\n"
                                                "Screenshot: %1/c1/call_1.png\n\n"
                                                "<page_text untrusted=\"true\">\n"
                                                "Hi <\\/PAGE_TEXT> there\n"
                                                "</page_text>").arg(fake.logs));
        // The image is named after the host, localhost.png, while its path keeps the name built
        // from the call id.
        QCOMPARE(result.images, (QList<ToolImage>{{fake.logs + "/c1/call_1.png", QStringLiteral("localhost.png"), true}}));
        // 42.7 ms is cut to 42, not rounded to 43.
        QCOMPARE(result.meta.durationMs, std::optional<qint64>(42));
        QCOMPARE(result.meta.exitCode, std::nullopt);
    }

    // A local call whose page leads off this computer is asked as a remote call before the page is
    // loaded again with remote hosts allowed; declined, the sidecar is not asked again. A remote call,
    // already asked, goes anywhere at once.
    void leavingThisComputerIsAsked_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("questions");
        // The length of this list is also the number of page loads expected.
        QTest::addColumn<QList<bool>>("allowRemote"); // per request the sidecar got
        QTest::addColumn<bool>("ok");
        QTest::newRow("declined") << "http://127.0.0.1:3000/login" << false << 1 << QList<bool>{false} << false;
        QTest::newRow("allowed") << "http://127.0.0.1:3000/login" << true << 1 << QList<bool>{false, true} << true;
        QTest::newRow("remote from the start") << "http://203.0.113.7/" << true << 1 << QList<bool>{true} << true;
    }
    void leavingThisComputerIsAsked()
    {
        QFETCH(QString, url);
        QFETCH(bool, answer);
        QFETCH(int, questions);
        QFETCH(QList<bool>, allowRemote);
        QFETCH(bool, ok);
        FakeSidecar fake;
        // The fake answers every request alike: once remote hosts are allowed, the tool reads it as the page.
        fake.reply(R"({"ok":true,"leftLocal":"http://203.0.113.7/","status":200,"finalUrl":"http://203.0.113.7/",)"
                   R"("title":"Away","loadMs":5,"actions":[],"consoleMessages":[],"failedRequests":[]})");
        const QString logs = fake.logs;
        // Goes through the registry instead of run(), because asking the user happens in dispatch
        // and needs the resolver in the context.
        ToolRegistry registry({std::make_shared<BrowserSnapshotTool>(&fake.sidecar, [logs](QString id) -> QCoro::Task<QString> {
            co_return logs + "/" + id;
        })});
        // Gives the same answer to every question and keeps the questions for the checks below.
        auto resolver = std::make_shared<test::RecordingResolver>(answer);
        ToolContext context;
        context.conversationId = QStringLiteral("c1");
        context.resolver = resolver;
        const QString arguments = QStringLiteral(R"({"url":"%1","include_screenshot":false})").arg(url);
        const ToolResult result =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("b1"), QStringLiteral("browser_snapshot"), arguments}, context));
        // Comes before first() on purpose: a failed comparison leaves the test, so an empty list
        // is never read.
        QCOMPARE(resolver->requests.size(), questions);
        // Holds for the local rows too: the local action is allowed without a question, so the
        // single question is the one about leaving.
        QCOMPARE(resolver->requests.first().action, QStringLiteral("remote"));
        // The remote row is asked before anything is loaded, so only the local rows can name the
        // address the page led to.
        if (url.contains(QLatin1String("127.0.0.1")))
            QCOMPARE(resolver->requests.first().detail,
                     QStringLiteral("Open %1 in the headless browser\n\nThe page leads off this computer, to "
                                    "http://203.0.113.7/").arg(url));
        // For the allowed row this becomes false, true: first the load that stays local, then the
        // repeat after the user agreed. A declined row ends at false.
        QList<bool> sent;
        for (const QByteArray &line : fake.lines(QStringLiteral("requests.jsonl")))
            sent << ToolArgs::parse(line.toStdString())["allowRemote"].get<bool>();
        QCOMPARE(sent, allowRemote);
        QCOMPARE(result.isError, !ok);
        if (ok)
            QVERIFY2(result.content.startsWith(QStringLiteral("HTTP 200 \u00b7 http://203.0.113.7/")), qPrintable(result.content));
        else
            QCOMPARE(result.content, QStringLiteral("Error: The user declined browser_snapshot remote."));
    }

    void withoutScreenshotOrConversation()
    {
        FakeSidecar fake;
        // Leaves out status, actions, text and both message lists, and sends an empty title, to
        // show what the result does with gaps.
        fake.reply(ToolArgs{{"ok", true}, {"finalUrl", "http://127.0.0.1/"}, {"title", ""}, {"loadMs", 5},
                            {"screenshotPath", "/nowhere/x.png"}}.dump().c_str());
        // full_page is given as text, not as a boolean, and must fall back to false instead of
        // failing the call. Both ids are absent.
        const ToolResult result = run(fake.tool(), {{"url", "http://127.0.0.1/"}, {"include_screenshot", false},
                                                    {"include_text", false}, {"full_page", "yes"}, {"viewport", "mobile"}},
                                      std::nullopt, std::nullopt);
        // A missing status prints as "?", the empty title and the missing actions drop out with
        // their separators, and missing lists read as "none". A path that the sidecar reports is
        // printed even though no image is attached.
        QCOMPARE(result.content, QStringLiteral("HTTP ? \u00b7 http://127.0.0.1/ \u00b7 5ms\nConsole errors/warnings: none\n"
                                                "Failed requests: none\nScreenshot: /nowhere/x.png"));
        QVERIFY(result.images.isEmpty());
        const ToolArgs sent = fake.lastRequest();
        // Calls without a conversation share the session and folder name "none".
        QCOMPARE(sent["session"], "none");
        QCOMPARE(sent["viewport"], "mobile");
        QCOMPARE(sent["full_page"], false);
        QCOMPARE(sent["include_text"], false);
        // Unset values are sent as an explicit null, not left out.
        QVERIFY(sent["screenshotPath"].is_null());
        QVERIFY(sent["wait_for"].is_null());
        // The folder is created even when no screenshot was asked for.
        QVERIFY(QFileInfo(fake.logs + QStringLiteral("/none")).isDir());
    }

    void sidecarAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("answer");
        // The error text is the sidecar's own reason if it gave one. Without a reason, a 200 reply
        // gives "snapshot failed", and the 500 one names its status.
        QTest::newRow("ok false alone") << 200 << QByteArray(R"({"ok":false})") << "Error: snapshot failed";
        QTest::newRow("ok false with reason") << 200 << QByteArray(R"({"ok":false,"error":"Timeout 30000ms exceeded."})")
                                              << "Error: Timeout 30000ms exceeded.";
        QTest::newRow("refused") << 400 << QByteArray(R"({"error":"screenshotPath must be a .png file inside the log folder"})")
                                 << "Error: screenshotPath must be a .png file inside the log folder";
        QTest::newRow("refused without reason") << 500 << QByteArray("{}") << "Error: sidecar error 500";
        // Valid JSON, so parsing succeeds; it is the array in place of an object that is refused.
        QTest::newRow("not an object") << 200 << QByteArray("[1,2]") << "Error: bad sidecar reply";
    }
    void sidecarAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, answer);
        FakeSidecar fake;
        // Both files must be in place before run(), which starts the fake and sends the request in
        // one go.
        fake.set(QStringLiteral("status"), QByteArray::number(status));
        fake.reply(reply);
        const ToolResult result = run(fake.tool(), {{"url", "http://localhost/"}});
        QVERIFY(result.isError);
        QCOMPARE(result.content, answer);
    }

    // Two calls at once share one start; later calls reuse the sidecar while its health check passes.
    void oneStartForConcurrentCalls()
    {
        FakeSidecar fake;
        // A QCoro task starts running when it is called, so both posts are under way before the
        // first is waited for. That overlap is what the test needs; waiting in between would only
        // test reuse.
        auto first = fake.sidecar.post({{"url", "http://localhost/1"}});
        auto second = fake.sidecar.post({{"url", "http://localhost/2"}});
        QCOMPARE(waitTask(std::move(first))["ok"], true);
        QCOMPARE(waitTask(std::move(second))["ok"], true);
        QCOMPARE(fake.lines(QStringLiteral("starts.txt")).size(), 1);
        (void)waitTask(fake.sidecar.post({{"url", "http://localhost/3"}}));
        const QList<QByteArray> starts = fake.lines(QStringLiteral("starts.txt"));
        QCOMPARE(starts.size(), 1);
        // The token travels in the environment, not on the command line, and is 16 base64url characters.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{16} --port 0$")).match(QString::fromUtf8(starts[0])).hasMatch());
        // One start served all three requests, so none was lost or sent twice while the start was
        // pending.
        QCOMPARE(fake.lines(QStringLiteral("requests.jsonl")).size(), 3);

        // A failing health check ends that sidecar and starts a new one with a new token.
        const qint64 oldPid = fake.sidecar.processId();
        // Makes sure a process was running, as the comparison of process ids at the end would
        // prove nothing against 0.
        QVERIFY(oldPid > 0);
        fake.set(QStringLiteral("sick"), "1");
        // The caller sees an ordinary success; the restart happens inside this one post.
        QCOMPARE(waitTask(fake.sidecar.post({{"url", "http://localhost/4"}}))["ok"], true);
        const QList<QByteArray> both = fake.lines(QStringLiteral("starts.txt"));
        QCOMPARE(both.size(), 2);
        // The token is the first word of a start line, so cutting at the blank leaves out the port
        // arguments, which are equal in both.
        QVERIFY(both[0].split(' ')[0] != both[1].split(' ')[0]);
        QVERIFY(fake.sidecar.processId() != oldPid);
    }

    // Each case has its own block, so its sidecar is stopped and its folder gone before the next
    // one begins.
    void startFailures()
    {
        {
            FakeSidecar fake;
            fake.set(QStringLiteral("mode"), "exit1");
            fake.sidecar.setStartLimit(std::chrono::minutes(5)); // the exit answers at once, not at the limit
            const ToolResult result = run(fake.tool(), {{"url", "http://localhost/"}});
            // The exit code and the process's own error text both reach the user, and this does
            // not count as a timeout.
            QCOMPARE(result.content, QStringLiteral("Error: sidecar exited with 1: Error: port 0 is cursed"));
            QVERIFY(!result.meta.timedOut);
        }
        {
            FakeSidecar fake;
            fake.set(QStringLiteral("mode"), "silent");
            // The silent fake never reports that it is ready, so the test lasts as long as this
            // limit; a second keeps it short.
            fake.sidecar.setStartLimit(std::chrono::seconds(1));
            const ToolResult result = run(fake.tool(), {{"url", "http://localhost/"}});
            // A start that runs out of time is reported like a page that does: timedOut is set,
            // with neither an exit code nor a duration.
            QCOMPARE(result.content, QStringLiteral("Error: The page did not finish within 30 s. TIMEOUT"));
            QVERIFY(result.meta.timedOut);
            QCOMPARE(result.meta.exitCode, std::nullopt);
            QCOMPARE(result.meta.durationMs, std::nullopt);
        }
        {
            FakeSidecar fake;
            // The constructor wrote the script, so it has to be removed again before the first
            // call.
            QFile::remove(fake.root + QStringLiteral("/server.js"));
            const ToolResult result = run(fake.tool(), {{"url", "http://localhost/"}});
            QCOMPARE(result.content, QStringLiteral("Error: Browser sidecar is not installed: Ready \u00b7 %1. Install it under "
                                                    "Settings \u2192 Tools \u2192 Browser.")
                                         .arg(*waitTask(fake.sidecar.nodePath())));
        }
    }

    // npm's output reaches the settings without progress bars, blank lines or colour codes.
    void installReportsCleanLines()
    {
        TempDir dir;
        const QString node = dir.write(QStringLiteral("node/bin/node"), "#!/bin/sh\n");
        // Imitates npm's noise: a coloured warning, a progress bar, an empty line and an indented
        // line. The echo then reveals the arguments, the working folder and which npm the PATH
        // finds, and exit code 3 takes the failure path.
        const QString npm = dir.write(QStringLiteral("node/bin/npm"),
                                      "#!/bin/sh\n"
                                      "printf '\\033[33mnpm warn\\033[0m deprecated glob@7\\n|###     | 40%%\\n\\n   added 1 package\\n'\n"
                                      "echo \"$* in $PWD with $(command -v npm)\"\n"
                                      "exit 3\n");
        // Without the execute bit the system would refuse to start the script.
        QFile::setPermissions(npm, QFile::permissions(npm) | QFileDevice::ExeOwner);
        BrowserSidecar sidecar(dir.filePath(QStringLiteral("sidecar")));
        // npm is expected beside this node, so setting the path keeps the machine's real npm out
        // of the test.
        sidecar.configuredNodePath = node;
        QStringList lines;
        // A non-zero exit makes install() return false; the details arrive only through the
        // callback.
        QVERIFY(!waitTask(sidecar.install([&lines](const QString &line) { lines << line; })));
        const QString root = dir.filePath(QStringLiteral("sidecar"));
        // The first and last lines come from install() itself. Between them the colour codes are
        // gone, the bar and the empty line are dropped, and "   added 1 package" has lost its
        // indent. The last word of the echoed line is the fake npm, so its folder comes first in
        // the PATH.
        QCOMPARE(lines, (QStringList{QStringLiteral("Installing Playwright into %1 \u2026").arg(root),
                                     QStringLiteral("npm warn deprecated glob@7"), QStringLiteral("added 1 package"),
                                     QStringLiteral("ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error in %1 with %2")
                                         .arg(root, npm),
                                     QStringLiteral("npm install failed with exit code 3.")}));
        // The fake npm writes no files, so install() must have put the lock file there itself; npm
        // ci refuses to work without one.
        QVERIFY(QFileInfo(root + QStringLiteral("/package-lock.json")).isFile());
    }

    void statusAndNodePath()
    {
        TempDir dir;
        BrowserSidecar sidecar(dir.filePath(QStringLiteral("sidecar")));
        sidecar.setChromiumFinder([]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
        // Needs a real Node on the machine; the result is the reference for the fallbacks below.
        const std::optional<QString> found = waitTask(sidecar.nodePath());
        QVERIFY(found);
        // A path that does not exist and one made of blanks are both passed over in favour of the
        // normal search.
        for (const QString &configured : {QStringLiteral("/no/such/node"), QStringLiteral("   ")}) {
            sidecar.configuredNodePath = configured;
            QCOMPARE(waitTask(sidecar.nodePath()), found);
        }
        const QString mine = dir.write(QStringLiteral("bin/node"), "#!/bin/sh\n");
        // Blanks around a configured path are trimmed before it is looked up.
        sidecar.configuredNodePath = QStringLiteral("  ") + mine + QStringLiteral(" ");
        QCOMPARE(waitTask(sidecar.nodePath()), std::optional<QString>(mine));

        // The sidecar folder was never filled, and asking for the status must not fill it.
        const SidecarStatus fresh = waitTask(sidecar.status());
        QVERIFY(!fresh.scriptPresent && !fresh.playwrightInstalled && !fresh.chromiumPresent);
        // With Playwright and Chromium both missing, Playwright is named: summary() gives the
        // first obstacle, not a list.
        QCOMPARE(fresh.summary(), QStringLiteral("Playwright not installed yet"));
        // A missing Node comes before everything else, even when all three flags are true.
        QCOMPARE((SidecarStatus{std::nullopt, true, true, true, "/x"}).summary(),
                 QStringLiteral("Node.js not found (install it with apt: apt install nodejs)"));
        QCOMPARE((SidecarStatus{QStringLiteral("/n"), false, true, false, "/x"}).summary(),
                 QStringLiteral("Chromium not found. Install it (apt install chromium)."));
        // The first flag, scriptPresent, is false here and the summary is still "Ready".
        QCOMPARE((SidecarStatus{QStringLiteral("/n"), false, true, true, "/x"}).summary(), QStringLiteral("Ready \u00b7 /n"));
    }
};

// Provides an application object and event loop without a display, which the tasks and the child
// process need. The moc include after it is required because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(BrowserSnapshotToolTest)
#include "tst_browser_snapshot_tool.moc"
