/*
 * Drives ToolRegistry::dispatch with fake tools and checks what comes back for the call. The tests
 * follow a call in the order it is handled: lookup by name, parsing of the arguments, refusal,
 * tier and permission, then the run with its time limit, and last the cleaning, cutting and
 * logging of the output. Failures on the way must come back as a ToolResult with isError set, not
 * as an exception. Each test builds its own tools, registry and log folder; the home and
 * application name set in initTestCase are the state they share.
 */
#include "fake_tool.h"
#include "test_env.h"
#include "tools/permission_resolver.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "recording_resolver.h"

using namespace kv;
using kv::test::waitTask;
using kv::test::RecordingResolver;
using kv::test::FakeTool;

namespace {

// Builds a new set at each call. The order matters: the "Available:" list in the error texts and
// the definitions array follow it.
std::vector<std::shared_ptr<Tool>> standardTools()
{
    auto web = kv::test::fakeTool(QStringLiteral("web_search"));
    auto fetch = kv::test::fakeTool(QStringLiteral("fetch_url"));
    auto read = kv::test::fakeTool(QStringLiteral("read_file"));
    auto del = kv::test::fakeTool(QStringLiteral("delete_path"));
    // The empty key holds the tier for a call whose action has no entry of its own.
    del->tiers = {{QString(), Tier::ask}};
    auto git = kv::test::fakeTool(QStringLiteral("git"));
    git->actionKey = QStringLiteral("action");
    // The tier is looked up by the value of "action": push is denied, commit asks, and anything
    // else falls back to allow.
    git->tiers = {{QString(), Tier::allow}, {QStringLiteral("push"), Tier::deny}, {QStringLiteral("commit"), Tier::ask}};
    auto cmd = kv::test::fakeTool(QStringLiteral("run_command"));
    // Allowed by tier yet refused by the tool itself, so the rows below can show which of the two
    // wins.
    cmd->tiers = {{QString(), Tier::allow}};
    cmd->refusal = QStringLiteral("this command would erase the disk");
    return {web, fetch, read, del, git, cmd};
}

// A missing file gives a marker instead of an empty string, so it cannot pass for an empty log.
QString readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// The store gets its root from a coroutine. The lambda keeps its own copy of the path, so the
// caller's string may go away first.
ToolLogStore storeAt(const QString &root)
{
    return ToolLogStore([root]() -> QCoro::Task<QString> { co_return root; });
}

} // namespace

class TestToolRegistry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        kv::test::isolateHome();
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("settings"); // key=value
        QTest::addColumn<QString>("resolver"); // none, yes, no
        QTest::addColumn<QString>("expected"); // exact, or a prefix ending in "…"
        const QString off = QStringLiteral(" is turned off in Settings → Tools. Ask the user to run it by hand or enable it.");
        QTest::newRow("unknown") << "grep" << "{}" << "" << "yes"
                                 << "Error: Unknown tool \"grep\". Available: web_search, fetch_url, read_file, "
                                    "delete_path, git, run_command.";
        QTest::newRow("names are exact") << "Read_File" << "{}" << "" << "yes"
                                         << "Error: Unknown tool \"Read_File\". Available: web_search, fetch_url, "
                                            "read_file, delete_path, git, run_command.";
        // The second half of the text is the message of the JSON library's exception, so a release
        // that words it differently changes this row.
        QTest::newRow("bad JSON") << "read_file" << "{" << "" << "yes"
                                  << "Error: Arguments for read_file are not valid JSON: [json.exception.parse_error.101] "
                                     "parse error at line 1, column 2: syntax error while parsing object key - "
                                     "unexpected end of input; expected string literal";
        const QString refused = QStringLiteral("Error: Refused: this command would erase the disk. Ask the user to run "
                                               "it by hand if it is really needed.");
        // The three refusal rows differ only in the tier: allow from the tool, then deny and ask
        // from the settings. The resolver would say yes, so only the refusal can stop the call.
        QTest::newRow("refusal beats allow") << "run_command" << "{}" << "" << "yes" << refused;
        QTest::newRow("refusal beats deny") << "run_command" << "{}" << "tools.tier.run_command=deny" << "yes"
                                            << refused;
        QTest::newRow("refusal beats ask") << "run_command" << "{}" << "tools.tier.run_command=ask" << "yes" << refused;
        // Where a call has an action, the message names tool and action together: "git push", not
        // "git".
        QTest::newRow("denied action") << "git" << "{\"action\":\"push\"}" << "" << "yes"
                                       << QStringLiteral("Error: git push") + off;
        // A "tools.tier." setting with the tool's name replaces the tier the tool brings along.
        QTest::newRow("denied tool") << "web_search" << "{}" << "tools.tier.web_search=deny" << "yes"
                                     << QStringLiteral("Error: web_search") + off;
        // With nobody to ask, the ask tier counts as a no, and the text is the same as for a real
        // refusal by the user.
        QTest::newRow("declined without resolver") << "delete_path" << "{}" << "" << "none"
                                                   << "Error: The user declined delete_path.";
        QTest::newRow("declined by the user") << "delete_path" << "{}" << "" << "no"
                                              << "Error: The user declined delete_path.";
        QTest::newRow("declined action") << "git" << "{\"action\":\"commit\"}" << "" << "no"
                                         << "Error: The user declined git commit.";
        QTest::newRow("asked and allowed") << "git" << "{\"action\":\"commit\"}" << "" << "yes" << "ok";
    }
    void errorTexts()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        QFETCH(QString, settings);
        QFETCH(QString, resolver);
        QFETCH(QString, expected);
        QMap<QString, QString> map;
        // Split at the first "=": "tools.tier.run_command=deny" gives the key
        // "tools.tier.run_command" and the value "deny". A further "=" would stay in the value.
        if (!settings.isEmpty())
            map.insert(settings.section(QLatin1Char('='), 0, 0), settings.section(QLatin1Char('='), 1));
        QTemporaryDir logs;
        // Kept beside the registry so that the run counters can be read after the call.
        const auto tools = standardTools();
        ToolRegistry registry(tools, map, storeAt(logs.path()));
        ToolContext context;
        if (resolver != QLatin1String("none"))
            context.resolver = std::make_shared<RecordingResolver>(resolver == QLatin1String("yes"));
        const ToolResult r = waitTask(registry.dispatch(ToolCall{QStringLiteral("c1"), name, arguments}, context));
        QCOMPARE(r.content, expected);
        // "ok" is what the fake tool answers, so this text means that it really ran.
        const bool ran = expected == QLatin1String("ok");
        QCOMPARE(r.isError, !ran);
        if (!ran) {
            // Early answers carry the default meta and are never trimmed or logged.
            QCOMPARE(r.meta, ToolMeta{});
            // The cast is valid because standardTools() puts nothing but FakeTool objects into the
            // list.
            for (const auto &tool : tools)
                QCOMPARE(std::static_pointer_cast<FakeTool>(tool)->runs, 0);
            QVERIFY(QDir(logs.path()).isEmpty());
        }
    }

    // Follows one asked call into the resolver and checks the request it is shown, then that the
    // tool ran exactly once after the yes.
    void permissionRequestFields()
    {
        auto del = kv::test::fakeTool(QStringLiteral("delete_path"));
        del->tiers = {{QString(), Tier::ask}};
        del->sessionOk = false;
        ToolRegistry registry({del});
        auto resolver = std::make_shared<RecordingResolver>(true);
        ToolContext context;
        context.resolver = resolver;
        (void)waitTask(registry.dispatch(
            ToolCall{QStringLiteral("c"), QStringLiteral("delete_path"), QStringLiteral("{\"path\":\"a\",\"n\":1}")},
            context));
        QCOMPARE(resolver->requests.size(), 1);
        const PermissionRequest &req = resolver->requests.first();
        QCOMPARE(req.tool, QStringLiteral("delete_path"));
        QCOMPARE(req.action, QString());
        // The arguments are shown indented by two spaces and in the order they were sent; sorted
        // keys would put "n" before "path".
        QCOMPARE(req.detail, QStringLiteral("{\n  \"path\": \"a\",\n  \"n\": 1\n}"));
        // A call without a conversation is filed under "none", the same word that names its log
        // folder further down.
        QCOMPARE(req.conversationId, QStringLiteral("none"));
        QVERIFY(!req.sessionAllowable);
        QCOMPARE(del->runs, 1);
    }

    // The tool sees a context made for this call: the id of the call replaces the stale one, the
    // conversation is passed on, and a token is supplied though the caller gave none. The empty
    // arguments string is accepted and does not count as bad JSON.
    void contextGetsCallIdAndToken()
    {
        auto read = kv::test::fakeTool(QStringLiteral("read_file"));
        ToolRegistry registry({read});
        ToolContext context;
        context.conversationId = QStringLiteral("conv");
        context.callId = QStringLiteral("stale");
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("call_9"), QStringLiteral("read_file"), {}}, context));
        QCOMPARE(r.content, QStringLiteral("ok"));
        QCOMPARE(r.sources, QStringList{QStringLiteral("https://example.org/")});
        QCOMPARE(read->lastContext.callId, std::optional<QString>(QStringLiteral("call_9")));
        QCOMPARE(read->lastContext.conversationId, std::optional<QString>(QStringLiteral("conv")));
        QVERIFY(read->lastContext.cancel);
        QVERIFY(!read->lastContext.cancel->cancelled());
        QVERIFY(r.meta.durationMs.has_value());
        QVERIFY(!r.meta.logPath); // no log store
    }

    void definitions()
    {
        // Without tools there is no value at all, not an empty array.
        QVERIFY(!ToolRegistry({}).definitions());
        ToolRegistry registry(standardTools());
        const auto defs = registry.definitions();
        QVERIFY(defs && defs->is_array());
        QCOMPARE(defs->size(), std::size_t(6));
        // Comparing the dumped text fixes the order of the keys as well as their values.
        QCOMPARE(QString::fromStdString((*defs)[0].dump()),
                 QStringLiteral("{\"type\":\"function\",\"function\":{\"name\":\"web_search\",\"description\":\"A test "
                                "tool.\",\"parameters\":{\"type\":\"object\"}}}"));
        QCOMPARE(registry.names().size(), 6);
        QVERIFY(!registry.byName(QStringLiteral("Git")));
        QVERIFY(registry.byName(QStringLiteral("git")));
    }

    void failuresBecomeResults_data()
    {
        // The enum travels through the table as an int and is cast back in the test.
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("exception") << int(FakeTool::Behaviour::Throw) << "Error: boom: disk full" << false << false;
        // A time-out thrown by the tool itself is reported like one found by the registry, and
        // must not be marked as cancelled.
        QTest::newRow("own time-out") << int(FakeTool::Behaviour::ThrowTimeout)
                                      << "Error: hang timed out after 60s. TIMEOUT" << true << false;
        // The tool's answer is kept, but a call cancelled on the way still counts as an error.
        QTest::newRow("cancelled while running") << int(FakeTool::Behaviour::CancelThenAnswer) << "ok" << false << true;
    }
    void failuresBecomeResults()
    {
        QFETCH(int, behaviour);
        QFETCH(QString, content);
        QFETCH(bool, timedOut);
        QFETCH(bool, cancelled);
        auto tool = kv::test::fakeTool(QStringLiteral("hang"));
        tool->behaviour = FakeTool::Behaviour(behaviour);
        ToolRegistry registry({tool});
        auto token = CancellationToken::create();
        ToolContext context;
        context.cancel = token;
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("c"), QStringLiteral("hang"), {}}, context));
        QCOMPARE(r.content, content);
        QVERIFY(r.isError);
        QCOMPARE(r.meta.timedOut, timedOut);
        QCOMPARE(r.meta.cancelled, cancelled);
        // A time-out cancels the token too, so the token alone cannot tell the two cases apart;
        // the meta flags do.
        QCOMPARE(token->cancelled(), timedOut || cancelled);
        QVERIFY(!r.meta.truncated);
    }

    // A tool that never answers is given up after its limit plus 5 s; its token is cancelled,
    // and what it does afterwards harms nothing, also with the registry gone.
    void hangingToolTimesOut()
    {
        auto hang = kv::test::fakeTool(QStringLiteral("hang"));
        hang->behaviour = FakeTool::Behaviour::HangUntilCancelled;
        hang->limit = std::chrono::seconds(1);
        // Watches the tool without keeping it alive, so the end of the test can see when the last
        // owner lets go.
        std::weak_ptr<FakeTool> weak = hang;
        auto registry = std::make_unique<ToolRegistry>(std::vector<std::shared_ptr<Tool>>{hang});
        hang.reset(); // only the registry (and the running call) hold the tool now
        auto token = CancellationToken::create();
        ToolContext context;
        context.cancel = token;
        QElapsedTimer clock;
        clock.start();
        // Held in an optional so that the task can be destroyed at a chosen point, before the
        // abandoned run is over.
        std::optional<QCoro::Task<ToolResult>> task =
            registry->dispatch(ToolCall{QStringLiteral("c"), QStringLiteral("hang"), {}}, context);
        // Done while the call is waiting, so the rest of dispatch must not depend on the registry
        // still existing.
        registry.reset(); // the reply is gone; the call is still in flight
        const ToolResult r = waitTask(std::move(*task));
        const qint64 waited = clock.elapsed();
        task.reset();
        QCOMPARE(r.content, QStringLiteral("Error: hang timed out after 1s. TIMEOUT"));
        QVERIFY(r.isError);
        QVERIFY(r.meta.timedOut);
        // The registry cancelled the token itself to stop the tool. That is reported as a
        // time-out, not as a cancellation by the user.
        QVERIFY(!r.meta.cancelled);
        QVERIFY(!r.meta.truncated);
        QVERIFY(token->cancelled());
        // 1 s limit plus 5 s grace is 6000 ms; 100 ms are allowed for timers that fire early, and
        // the wide upper bound is for slow machines.
        QVERIFY2(waited >= 5900 && waited < 15000, qPrintable(QString::number(waited)));
        QVERIFY(*r.meta.durationMs >= 5900);
        // The abandoned run finishes on its own and lets go of the tool.
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 5000);
    }

    // The limit comes from the call: two overlapping calls of one tool with 1 s and 2 s each wait
    // their own limit plus the grace and name their own limit.
    void perCallLimits()
    {
        // One tool object serves both calls, so a limit stored in the tool or registry would show
        // up as the wrong number of seconds in one of the two answers.
        auto hang = kv::test::fakeTool(QStringLiteral("hang"));
        hang->behaviour = FakeTool::Behaviour::HangUntilCancelled;
        hang->limitKey = QStringLiteral("limit");
        ToolRegistry registry({hang});
        // Both calls are started before either is waited for, so they overlap.
        auto one = registry.dispatch(ToolCall{QStringLiteral("a"), QStringLiteral("hang"), QStringLiteral("{\"limit\":1}")},
                                     ToolContext{});
        auto two = registry.dispatch(ToolCall{QStringLiteral("b"), QStringLiteral("hang"), QStringLiteral("{\"limit\":2}")},
                                     ToolContext{});
        const ToolResult r1 = waitTask(std::move(one));
        const ToolResult r2 = waitTask(std::move(two));
        QCOMPARE(r1.content, QStringLiteral("Error: hang timed out after 1s. TIMEOUT"));
        QCOMPARE(r2.content, QStringLiteral("Error: hang timed out after 2s. TIMEOUT"));
        QVERIFY(r1.meta.timedOut && r2.meta.timedOut);
        QVERIFY2(*r1.meta.durationMs >= 5900, qPrintable(QString::number(*r1.meta.durationMs)));
        // 2 s plus 5 s is 7000 ms, again with 100 ms to spare.
        QVERIFY2(*r2.meta.durationMs >= 6900, qPrintable(QString::number(*r2.meta.durationMs)));
    }

    void longOutputIsCutAndLogged()
    {
        QTemporaryDir logs;
        auto tool = kv::test::fakeTool(QStringLiteral("search_files"));
        QStringList lines;
        for (int i = 0; i < 500; ++i)
            lines << QStringLiteral("\x1b[32mmatch\x1b[0m %1").arg(i, 3, 10, QLatin1Char('0'));
        // Without the colour codes a line such as "match 007" has 9 characters, so 500 lines and
        // 499 line breaks make 4500 + 499 = 4999.
        tool->answer = lines.join(QLatin1Char('\n'));
        const QString cleaned = OutputTrimmer::clean(tool->answer);
        QCOMPARE(cleaned.size(), 4999);
        ToolRegistry registry({tool}, {{QStringLiteral("tools.trimCap"), QStringLiteral("1000")}}, storeAt(logs.path()));
        ToolContext context;
        context.conversationId = QStringLiteral("conv-1");
        const ToolResult r = waitTask(
            registry.dispatch(ToolCall{QStringLiteral("call_7"), QStringLiteral("search_files"), {}}, context));
        // Conversation id as the folder, call id as the file name.
        const QString path = logs.path() + QStringLiteral("/conv-1/call_7.txt");
        QCOMPARE(r.meta.logPath, std::optional<QString>(path));
        QVERIFY(r.meta.truncated);
        QVERIFY(!r.isError);
        const QString note = QStringLiteral("\n[Output truncated to 1000 chars; full output at ") + path
            + QStringLiteral(" (read_file accepts this path)]");
        QVERIFY(r.content.endsWith(note));
        // The note is added after trimming and does not count towards the cap of 1000. Comparing
        // with OutputTrimmer keeps this test free of the rules for where the cut falls.
        QCOMPARE(r.content, OutputTrimmer(1000).trim(tool->answer).text + note);
        // The log holds the whole cleaned text, not the raw one with its colour codes and not the
        // cut one.
        QCOMPARE(readFile(path), cleaned);
    }

    void shortOutputIsCleanedAndLogged()
    {
        QTemporaryDir logs;
        auto tool = kv::test::fakeTool(QStringLiteral("list_files"));
        // Covers each cleaning rule once: colour codes, spaces and a carriage return at the end of
        // a line, and a run of blank lines, which shrinks to one. The three spaces after "b" stay
        // because text follows them. The result has 7 + 880 = 887 characters, below the cap, and
        // is logged all the same.
        tool->answer = QStringLiteral("\x1b[1ma\x1b[0m  \r\n\n\n\nb   ") + QString(880, QLatin1Char('x'));
        ToolRegistry registry({tool}, {{QStringLiteral("tools.trimCap"), QStringLiteral("1000")}}, storeAt(logs.path()));
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QString(), QStringLiteral("list_files"), {}}, ToolContext{}));
        QCOMPARE(r.content, QStringLiteral("a\n\nb   ") + QString(880, QLatin1Char('x')));
        QVERIFY(!r.meta.truncated);
        QVERIFY(r.meta.logPath);
        // Without a call id the file name is not known beforehand, so only the folder is checked.
        QVERIFY(r.meta.logPath->startsWith(logs.path() + QStringLiteral("/none/")));
        QCOMPARE(readFile(*r.meta.logPath), r.content);
    }

    void noLogStoreNoPath()
    {
        auto tool = kv::test::fakeTool(QStringLiteral("notes_search"));
        // No cap is set here, so the default of 8000 applies and 9000 characters are cut.
        tool->answer = QString(9000, QLatin1Char('n'));
        ToolRegistry registry({tool});
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QString(), QStringLiteral("notes_search"), {}}, ToolContext{}));
        QVERIFY(r.meta.truncated);
        QVERIFY(!r.meta.logPath);
        // 8000 - 4800 - 60 leaves 3140 characters after the omission line. Without a log the note
        // ends at the cap and names no path.
        QVERIFY(r.content.endsWith(QStringLiteral("chars omitted …]\n") + QString(8000 - 4800 - 60, QLatin1Char('n'))
                                   + QStringLiteral("\n[Output truncated to 8000 chars]")));
    }

    void untrimmedToolsAreLeftAlone()
    {
        QTemporaryDir logs;
        auto tool = kv::test::fakeTool(QStringLiteral("notes_read"));
        // Switches off cleaning, cutting and logging together: 20,000 characters pass a cap of
        // 1000 with their colour codes and blank lines intact.
        tool->trims = false;
        tool->answer = QStringLiteral("\x1b[1m  raw  \n\n\n\n") + QString(20000, QLatin1Char('r'));
        ToolRegistry registry({tool}, {{QStringLiteral("tools.trimCap"), QStringLiteral("1000")}}, storeAt(logs.path()));
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("c"), QStringLiteral("notes_read"), {}}, ToolContext{}));
        QCOMPARE(r.content, tool->answer);
        QVERIFY(!r.meta.truncated && !r.meta.logPath);
        QVERIFY(QDir(logs.path()).isEmpty());
    }

    void unwritableLogCostsOnlyThePath()
    {
        auto tool = kv::test::fakeTool(QStringLiteral("read_file"));
        tool->answer = QString(3000, QLatin1Char('z'));
        // Folders cannot be created under /proc even by root, so the write fails whoever runs the
        // test.
        ToolRegistry registry({tool}, {{QStringLiteral("tools.trimCap"), QStringLiteral("1000")}},
                              storeAt(QStringLiteral("/proc/no-such-place")));
        const ToolResult r =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("c"), QStringLiteral("read_file"), {}}, ToolContext{}));
        // A failed log write does not turn a good answer into an error; the text is still cut, and
        // the note leaves out the path.
        QVERIFY(!r.isError);
        QVERIFY(!r.meta.logPath);
        QVERIFY(r.content.endsWith(QStringLiteral("\n[Output truncated to 1000 chars]")));
    }

    // Both calls lack an id and a conversation, so they share the "none" folder. If the names made
    // up for them were equal, one log would overwrite the other.
    void parallelCallsWithoutIdsKeepSeparateLogs()
    {
        QTemporaryDir logs;
        auto tool = kv::test::fakeTool(QStringLiteral("read_file"));
        ToolRegistry registry({tool}, {}, storeAt(logs.path()));
        // Started together, so the second name is chosen while the first call may still be under
        // way.
        auto a = registry.dispatch(ToolCall{QString(), QStringLiteral("read_file"), {}}, ToolContext{});
        auto b = registry.dispatch(ToolCall{QString(), QStringLiteral("read_file"), {}}, ToolContext{});
        const ToolResult ra = waitTask(std::move(a));
        const ToolResult rb = waitTask(std::move(b));
        QVERIFY(ra.meta.logPath && rb.meta.logPath);
        QVERIFY(*ra.meta.logPath != *rb.meta.logPath);
    }
};

QTEST_GUILESS_MAIN(TestToolRegistry)
#include "tst_tool_registry.moc"
