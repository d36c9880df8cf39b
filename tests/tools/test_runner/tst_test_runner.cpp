/*
 * Tests TestRunnerTool from choosing a framework to the text it returns. Table tests check
 * detection, the planned command lines and the refusals; the later tests run shell commands,
 * fixture projects with real runners, and stub runners that record their arguments. Results are
 * compared as text, with run times and changing folders replaced by placeholders. initTestCase()
 * sets the home, application name and temporary folder before any tool is used, because cache and
 * report places depend on them, and cleanup() checks after each test that no report folder is
 * left.
 */
#include "temp_dir.h"
#include "test_env.h"
#include "tools/test_runner/test_runner_tool.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// A copy of a fixture project (executable bits kept), so runs leave nothing in the source tree.
QString copyFixture(const TempDir &dir, const QString &name)
{
    // cp gives the copy this name only while the target doesn't exist. A second copy of the same
    // fixture in the same folder would land inside the first, so a test that needs two takes
    // another TempDir.
    const QString target = dir.filePath(name);
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), test::dataPath(QStringLiteral("tests/") + name), target}) != 0)
        qFatal("cannot copy fixture %s", qPrintable(name));
    return target;
}

// Passes a context without a cancellation token; cancelledRun() needs one and therefore calls
// execute() itself.
ToolResult run(TestRunnerTool &tool, const ToolArgs &arguments = ToolArgs::object())
{
    return waitTask(tool.execute(arguments, ToolContext{}));
}

// Run times differ from run to run.
QString steady(QString text)
{
    // The multiline "$" ties the match to the end of a line, so the " in 1.2s" that closes a
    // summary line is replaced wherever that line stands, while "TIMEOUT after 2s." stays as it
    // is.
    static const QRegularExpression duration(QStringLiteral(" in \\d+\\.\\ds$"), QRegularExpression::MultilineOption);
    return text.replace(duration, QStringLiteral(" in Ns"));
}

QStringList reportFolders()
{
    // Plain files and hidden entries count too, not just folders. The temporary path is asked for
    // on each call, so it follows the TMPDIR set in initTestCase().
    return QDir(QDir::tempPath()).entryList({QStringLiteral("korvane-tests-*")}, QDir::AllEntries | QDir::Hidden);
}

// The joined text is for comparing only: a filter of two words looks the same as two arguments
// here. A note, if there is one, follows after " | ".
QString plain(const std::optional<TestCommand> &command)
{
    if (!command)
        return QStringLiteral("<no plan>");
    return (QStringList{command->executable} + command->arguments).join(QLatin1Char(' '))
        + (command->note ? QStringLiteral(" | ") + *command->note : QString());
}

} // namespace

class TestRunnerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;

private slots:
    void initTestCase()
    {
        test::isolateHome();
        // The cache location is built from the application name, so the name has to be set before
        // plans_data() asks for that location.
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
        // Reports go to a temporary folder of this test alone, so leftovers can be counted.
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    }

    // Runs after each table row as well, so a report folder left behind by a refused, timed out or
    // cancelled run fails that very test.
    void cleanup()
    {
        QCOMPARE(reportFolders(), QStringList());
    }

    void detection_data()
    {
        // Each entry is "name=content", cut at the first "=", so the content may hold more of
        // them. An empty framework means that none is detected.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("framework");
        QTest::newRow("pest over phpunit") << QStringList{"composer.json={\"pestphp/pest\":1,\"phpunit/phpunit\":1}"} << "pest";
        QTest::newRow("phpunit") << QStringList{"composer.json={\"phpunit/phpunit\":1}"} << "phpunit";
        // A composer.json that names neither PHP runner doesn't end the search; the empty
        // setup.cfg is then enough for pytest.
        QTest::newRow("composer without tests") << QStringList{"composer.json={}", "setup.cfg="} << "pytest";
        QTest::newRow("flutter before npm") << QStringList{"pubspec.yaml=name: x", "package.json={\"jest\":1}"} << "flutter";
        QTest::newRow("vitest over jest") << QStringList{"package.json={\"jest\":1,\"vitest\":1}"} << "vitest";
        QTest::newRow("jest") << QStringList{"package.json={\"devDependencies\":{\"jest\":\"30\"}}"} << "jest";
        // The word inside another name doesn't count as using jest, so nothing is detected.
        QTest::newRow("jest only as a word") << QStringList{"package.json={\"name\":\"jest-tools\"}"} << "";
        QTest::newRow("pyproject") << QStringList{"pyproject.toml="} << "pytest";
        QTest::newRow("pytest.ini") << QStringList{"pytest.ini="} << "pytest";
        QTest::newRow("nothing") << QStringList{"README.md=hi"} << "";
    }
    void detection()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, framework);
        TempDir dir;
        for (const QString &file : files)
            dir.write(file.section(QLatin1Char('='), 0, 0), file.section(QLatin1Char('='), 1).toUtf8());
        QCOMPARE(waitTask(TestRunnerTool::detect(dir.path())).value_or(QString()), framework);
    }

    void plans_data()
    {
        // "configured" and "custom" are the tool's settings, empty meaning unset. "planned" is the
        // text from plain(), where R is the report path without its ending and @ stands for the
        // project folder or for the last part of the pytest cache path.
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("custom");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("planned");
        const QString cache = QStringLiteral("cache_dir=") + QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
            + QStringLiteral("/pytest/");
        // The project holds a package.json naming jest: that is what "auto" detects.
        QTest::newRow("detected jest") << "" << "" << "{}" << "npx --no-install jest --json --outputFile=R.json --ci";
        // "auto" counts as no choice, so the configured framework applies although the project
        // itself points to jest.
        QTest::newRow("configured wins over detection") << "pytest" << "" << "{\"framework\":\"auto\"}"
                                                        << "python3 -m pytest -q --tb=short --junit-xml=R.xml -o " + cache + "@";
        QTest::newRow("explicit wins over configured") << "pytest" << "" << "{\"framework\":\"vitest\"}"
                                                       << "npx --no-install vitest run --reporter=json --outputFile=R.json";
        // chooseFramework() still returns a value for this name; it is plan() that has no command
        // for it.
        QTest::newRow("unknown framework") << "" << "" << "{\"framework\":\"mocha\"}" << "<no plan>";
        QTest::newRow("custom without command") << "" << "" << "{\"framework\":\"custom\"}" << "<no plan>";
        QTest::newRow("custom blank command") << "" << "  " << "{\"framework\":\"custom\"}" << "<no plan>";
        // After the script text sh takes the next argument as $0, so "korvane" fills that place
        // and the filter can follow as $1.
        QTest::newRow("custom") << "" << "make test" << "{\"framework\":\"custom\"}" << "/bin/sh -c make test korvane";
        // The blanks around the filter are trimmed, and a quoted "$1" is added to the command. The
        // shell thus gets the filter as one word and doesn't read it as part of the script.
        QTest::newRow("custom with filter") << "" << "make test" << "{\"framework\":\"custom\",\"filter\":\" auth \"}"
                                            << "/bin/sh -c make test \"$1\" korvane auth";
        // For a custom command failed_only changes nothing and, unlike with PHPUnit, adds no note.
        QTest::newRow("custom failed only") << "" << "make test" << "{\"framework\":\"custom\",\"failed_only\":true}"
                                            << "/bin/sh -c make test korvane";
        QTest::newRow("pest name filter, failed only") << "" << "" << "{\"framework\":\"pest\",\"filter\":\"adds\",\"failed_only\":true}"
                                                      << "@/vendor/bin/pest --log-junit R.xml --no-progress --colors=never --retry --filter adds";
        // A filter that is a path goes in as a plain argument, not behind --filter as the name in
        // the row above.
        QTest::newRow("phpunit path filter, failed only") << "" << "" << "{\"framework\":\"phpunit\",\"filter\":\"tests/UserTest.php\",\"failed_only\":true}"
                                                         << "@/vendor/bin/phpunit --log-junit R.xml --colors=never tests/UserTest.php"
                                                            " | PHPUnit cannot re-run only failures; the whole selection ran.";
        QTest::newRow("flutter name, failed only") << "" << "" << "{\"framework\":\"flutter\",\"filter\":\"adds two\",\"failed_only\":true}"
                                                  << "flutter test --machine --plain-name adds two"
                                                     " | flutter test cannot re-run only failures; the whole selection ran.";
        // No slash is needed: the .dart ending is enough to make the filter a path, whereas "adds
        // two" above goes behind --plain-name.
        QTest::newRow("flutter bare dart file") << "" << "" << "{\"framework\":\"flutter\",\"filter\":\"calc_test.dart\"}"
                                               << "flutter test --machine calc_test.dart";
        QTest::newRow("jest failed only") << "" << "" << "{\"framework\":\"jest\",\"failed_only\":true,\"filter\":\"login\"}"
                                         << "npx --no-install jest --json --outputFile=R.json --ci --onlyFailures -t login";
        // The text "true" isn't the JSON value true, so --onlyFailures isn't added.
        QTest::newRow("jest failed only as text") << "" << "" << "{\"framework\":\"jest\",\"failed_only\":\"true\"}"
                                                 << "npx --no-install jest --json --outputFile=R.json --ci";
        QTest::newRow("vitest failed only") << "" << "" << "{\"framework\":\"vitest\",\"failed_only\":true,\"filter\":\"src/a.test.ts\"}"
                                           << "npx --no-install vitest run --reporter=json --outputFile=R.json src/a.test.ts"
                                              " | Vitest cannot re-run only failures; the whole selection ran.";
        QTest::newRow("pytest failed only, name") << "" << "" << "{\"framework\":\"pytest\",\"failed_only\":true,\"filter\":\"adds\"}"
                                                 << "python3 -m pytest -q --tb=short --junit-xml=R.xml -o " + cache + "@ --lf -k adds";
        QTest::newRow("pytest bare py file") << "" << "" << "{\"framework\":\"pytest\",\"filter\":\"test_a.py\"}"
                                            << "python3 -m pytest -q --tb=short --junit-xml=R.xml -o " + cache + "@ test_a.py";
        // Dots that stay within the project are accepted, and the path is passed on as written,
        // not in a shortened form.
        QTest::newRow("pytest path inside") << "" << "" << "{\"framework\":\"pytest\",\"filter\":\"tests/../tests/unit\"}"
                                           << "python3 -m pytest -q --tb=short --junit-xml=R.xml -o " + cache + "@ tests/../tests/unit";
    }
    void plans()
    {
        QFETCH(QString, configured);
        QFETCH(QString, custom);
        QFETCH(QString, arguments);
        QFETCH(QString, planned);
        TempDir dir;
        dir.write(QStringLiteral("package.json"), "{\"devDependencies\":{\"jest\":\"30\"}}");
        TestRunnerTool tool(dir.path(), custom.isEmpty() ? std::nullopt : std::optional<QString>(custom),
                            configured.isEmpty() ? std::nullopt : std::optional<QString>(configured));
        const ToolArgs args = ToolArgs::parse(arguments.toStdString());
        // plan() takes the framework as given, so it is chosen first. In the row without any
        // choice the package.json above leads to jest.
        const auto framework = waitTask(tool.chooseFramework(args));
        QVERIFY(framework);
        QString text = plain(tool.plan(*framework, args, QStringLiteral("R")));
        // The table knows only the parent of the cache folder, so the last part is taken from the
        // tool itself.
        text.replace(QFileInfo(tool.pytestCacheDir()).fileName(), QStringLiteral("@"));
        text.replace(dir.path(), QStringLiteral("@"));
        QCOMPARE(text, planned);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("answer");
        const QString outside = QStringLiteral("Error: filter path is outside the project folder");
        // The filter is trimmed before the check, so a leading blank doesn't hide the dash. Passed
        // on, such a filter would reach the runner as an option.
        QTest::newRow("leading dash") << "{\"filter\":\" --collect-only\"}" << "Error: filter must not start with \"-\"";
        QTest::newRow("up and out") << "{\"filter\":\"../x\"}" << outside;
        QTest::newRow("absolute elsewhere") << "{\"filter\":\"/etc/passwd\"}" << outside;
        // A filter path has to lie below the project folder, so the folder itself is refused as
        // well.
        QTest::newRow("the folder itself") << "{\"filter\":\"./\"}" << outside;
        // The project folder is named "project", so comparing the path texts without a separator
        // would take "projectx" for a part of it.
        QTest::newRow("sibling with the same prefix") << "{\"filter\":\"../projectx/test_a.py\"}" << outside;
        QTest::newRow("custom unconfigured") << "{\"framework\":\"custom\"}"
                                             << "Error: Framework \"custom\" needs a custom command in Settings \u2192 Tools.";
        QTest::newRow("unknown") << "{\"framework\":\"mocha\"}"
                                 << "Error: Framework \"mocha\" needs a custom command in Settings \u2192 Tools.";
        // From here on the rows name an installed-per-project runner outright, so the detected
        // pytest plays no part and the missing program is reported instead.
        QTest::newRow("phpunit not installed") << "{\"framework\":\"phpunit\"}"
                                               << "Error: vendor/bin/phpunit is missing; run composer install first.";
        QTest::newRow("pest not installed") << "{\"framework\":\"pest\"}"
                                            << "Error: vendor/bin/pest is missing; run composer install first.";
        QTest::newRow("jest not installed") << "{\"framework\":\"jest\"}"
                                            << "Error: node_modules/.bin/jest is missing; run npm install first.";
        QTest::newRow("vitest not installed") << "{\"framework\":\"vitest\"}"
                                              << "Error: node_modules/.bin/vitest is missing; run npm install first.";
    }
    void refusals()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, answer);
        TempDir dir;
        const QString project = dir.mkdir(QStringLiteral("project"));
        // The empty file makes pytest the detected framework for the rows that name none. The
        // temporary QFile is closed again when the statement ends.
        QFile(project + QStringLiteral("/pytest.ini")).open(QIODevice::WriteOnly);
        TestRunnerTool tool(project, std::nullopt, std::nullopt);
        const ToolResult result = run(tool, ToolArgs::parse(arguments.toStdString()));
        QVERIFY(result.isError);
        QCOMPARE(result.content, answer);
    }

    void nothingDetected()
    {
        TempDir dir;
        TestRunnerTool bare(dir.path(), std::nullopt, std::nullopt);
        QCOMPARE(run(bare).content,
                 QStringLiteral("Error: No test runner detected in the project (looked for composer.json with pest/phpunit, "
                                "pubspec.yaml, package.json with jest/vitest, pytest config). Set a custom test command in "
                                "Settings \u2192 Tools."));
        // The permission text is given even when there is nothing to run, and is not worded as an
        // error.
        QCOMPARE(waitTask(bare.permissionDetail(ToolArgs::object())), QStringLiteral("run_tests (no runner detected)"));

        // With a command configured it runs through the shell; the filter stays an argument.
        TestRunnerTool custom(dir.path(), QStringLiteral("echo ran with"), std::nullopt);
        // Pasted into the script, this filter would start a second command. As $1 it is echoed
        // back whole.
        const ToolResult result = run(custom, {{"filter", "; touch pwned"}});
        QVERIFY(!result.isError);
        // Output that can't be parsed isn't an error by itself: with exit code 0 the run counts as
        // good, and the raw output takes the place of the summary.
        QCOMPARE(result.content, QStringLiteral("Framework: custom \u00b7 sh -c echo ran with \"$1\" korvane ; touch pwned\n"
                                                "Exit code 0. Could not parse the runner output, so here is the raw output.\n"
                                                "ran with ; touch pwned"));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("pwned"))));
    }

    void failingCustomCommand()
    {
        TempDir dir;
        TestRunnerTool missing(dir.path(), QStringLiteral("no-such-runner-here"), std::nullopt);
        const ToolResult notFound = run(missing);
        QVERIFY(notFound.isError);
        // sh answers 127 for a command it can't find, which the tool words as a runner that could
        // not be started. Only the beginning is compared, since the shell's own message differs
        // between shells.
        QVERIFY2(notFound.content.startsWith(QStringLiteral("Error: Framework: custom \u00b7 sh -c no-such-runner-here korvane\n"
                                                            "Exit code 127. The runner could not be started.\n")),
                 qPrintable(notFound.content));
        QCOMPARE(notFound.meta.exitCode, std::optional<int>(127));
    }

    void timeoutLeavesNoReport()
    {
        TempDir dir;
        // The limit of 2 seconds ends the run long before the sleep is over; what was printed
        // until then still appears in the result.
        TestRunnerTool sleeper(dir.path(), QStringLiteral("echo started; sleep 60"), std::nullopt, std::chrono::seconds(2));
        const ToolResult result = run(sleeper);
        QVERIFY(result.isError);
        QCOMPARE(result.content, QStringLiteral("Error: Framework: custom \u00b7 sh -c echo started; sleep 60 korvane\n"
                                                "TIMEOUT after 2s.\nstarted"));
        QVERIFY(result.meta.timedOut);
        // cleanup() checks that the report folder is gone.
    }

    void cancelledRun()
    {
        TempDir dir;
        TestRunnerTool sleeper(dir.path(), QStringLiteral("sleep 60"), std::nullopt);
        ToolContext context;
        context.cancel = CancellationToken::create();
        // Fires during the wait below, long before the 60 seconds are over. The lambda captures
        // its own handle to the token, so it doesn't refer to the local context.
        QTimer::singleShot(200, [token = context.cancel] { token->cancel(); });
        const ToolResult result = waitTask(sleeper.execute(ToolArgs::object(), context));
        QCOMPARE(result.content, QStringLiteral("Error: Framework: custom \u00b7 sh -c sleep 60 korvane\nCancelled by the user."));
        QVERIFY(result.meta.cancelled);
    }

    void pytestRuns()
    {
        TempDir dir;
        const QString project = copyFixture(dir, QStringLiteral("pytest"));
        TestRunnerTool tool(project, std::nullopt, std::nullopt);
        const QString failure = QStringLiteral("\n\nFAIL test_math::test_subtracts\n  assert (5 - 2) == 4");

        const ToolResult all = run(tool);
        QVERIFY(all.isError);
        QCOMPARE(steady(all.content), QStringLiteral("Error: PASS 2 / FAIL 1 / SKIP 1 in Ns") + failure);
        // pytest exits with 1 when tests have failed.
        QCOMPARE(all.meta.exitCode, std::optional<int>(1));

        // failed_only narrows the run to the one failure.
        const ToolResult again = run(tool, {{"failed_only", true}});
        // This run relies on the one before: --lf reads the failures stored in the pytest cache,
        // so the two have to stay in this order.
        QCOMPARE(steady(again.content), QStringLiteral("Error: PASS 0 / FAIL 1 / SKIP 0 in Ns") + failure);
        // The cache_dir option moves the cache out of the project, so pytest's usual folder
        // doesn't appear there while the tool's own one does.
        QVERIFY(!QFileInfo::exists(project + QStringLiteral("/.pytest_cache")));
        QVERIFY(QFileInfo(tool.pytestCacheDir()).isDir());

        // This filter isn't a path, so it goes behind -k, where pytest reads it as an expression
        // that matches two tests. The other tests are deselected and don't count as skipped.
        const ToolResult byName = run(tool, {{"filter", "joins or adds"}});
        QVERIFY(!byName.isError);
        QCOMPARE(steady(byName.content), QStringLiteral("PASS 2 / FAIL 0 / SKIP 0 in Ns"));
        const ToolResult byFile = run(tool, {{"filter", "test_text.py"}});
        QCOMPARE(steady(byFile.content), QStringLiteral("PASS 1 / FAIL 0 / SKIP 0 in Ns"));

        const ToolResult none = run(tool, {{"filter", "nothing_matches_this"}});
        QVERIFY(none.isError); // pytest exits 5 when nothing was collected
        QVERIFY2(steady(none.content).startsWith(QStringLiteral("Error: PASS 0 / FAIL 0 / SKIP 0 in Ns\n\n"
                                                                "No tests matched. Exit code 5.\n")),
                 qPrintable(none.content));
    }

    void phpunitRuns()
    {
        TempDir dir;
        const QString project = copyFixture(dir, QStringLiteral("phpunit"));
        TestRunnerTool tool(project, std::nullopt, std::nullopt);
        // arg() replaces both %1 marks with the project folder.
        const QString failure = QStringLiteral("\n\nFAIL MathTest::testSubtracts  (%1/tests/MathTest.php:12)\n"
                                               "  MathTest::testSubtracts\n"
                                               "  Failed asserting that 3 is identical to 4.\n"
                                               "  %1/tests/MathTest.php:14").arg(project);
        const ToolResult all = run(tool);
        QCOMPARE(steady(all.content), QStringLiteral("Error: PASS 2 / FAIL 1 / SKIP 1 in Ns") + failure);
        // The counts equal those of the full run, since failed_only just adds the note here.
        const ToolResult failedOnly = run(tool, {{"failed_only", true}});
        QCOMPARE(steady(failedOnly.content), QStringLiteral("Error: PASS 2 / FAIL 1 / SKIP 1 in Ns") + failure
                     + QStringLiteral("\n\nNote: PHPUnit cannot re-run only failures; the whole selection ran."));
        QCOMPARE(steady(run(tool, {{"filter", "testJoins"}}).content), QStringLiteral("PASS 1 / FAIL 0 / SKIP 0 in Ns"));
        QCOMPARE(steady(run(tool, {{"filter", "tests/TextTest.php"}}).content),
                 QStringLiteral("PASS 1 / FAIL 0 / SKIP 0 in Ns"));

        // Every test passed, yet the runner failed: an error with its exit code and output.
        TempDir other;
        const QString broken = copyFixture(other, QStringLiteral("phpunit"));
        // The stub hands its arguments to the phpunit found on PATH, which writes a normal report,
        // and then fails with 3. A summary without failures must not hide that exit code.
        other.write(QStringLiteral("phpunit/vendor/bin/phpunit"), "#!/bin/sh\nphpunit \"$@\"\necho teardown crashed >&2\nexit 3\n");
        TestRunnerTool crashing(broken, std::nullopt, std::nullopt);
        const ToolResult passedButFailed = run(crashing, {{"filter", "testJoins"}});
        QVERIFY(passedButFailed.isError);
        QVERIFY2(steady(passedButFailed.content).startsWith(QStringLiteral("Error: PASS 1 / FAIL 0 / SKIP 0 in Ns\n\nExit code 3.\n"
                                                                           "PHPUnit 9.6.7 by Sebastian Bergmann and contributors.")),
                 qPrintable(passedButFailed.content));
        // The text the stub sends to stderr is part of the shown output as well.
        QVERIFY(passedButFailed.content.endsWith(QStringLiteral("teardown crashed")));
    }

    void npmRunners_data()
    {
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("failure");
        // With a name filter these runners report the three tests left out as skipped. The file
        // filter further down gives no skipped tests, because the other test file isn't run.
        QTest::addColumn<QString>("byName");
        QTest::newRow("jest") << "jest"
                              << "FAIL subtracts numbers  (@/math.test.js)\n"
                                 "  Error: expect(received).toBe(expected) // Object.is equality\n"
                                 "  Expected: 4\n"
                                 "  Received: 3\n"
                                 "      at Object.toBe (@/math.test.js:6:17)"
                              << "PASS 1 / FAIL 0 / SKIP 3 in Ns";
        QTest::newRow("vitest") << "vitest"
                                << "FAIL subtracts numbers  (@/math.test.js)\n"
                                   "  AssertionError: expected 3 to be 4 // Object.is equality\n"
                                   "  at @/math.test.js:8:17"
                                << "PASS 1 / FAIL 0 / SKIP 3 in Ns";
    }
    void npmRunners()
    {
        QFETCH(QString, runner);
        QFETCH(QString, failure);
        QFETCH(QString, byName);
        // Installed by scripts/install-deps.sh from the committed lockfile; the runs write nothing beside it.
        const QString project = test::dataPath(QStringLiteral("tests/") + runner);
        // Stops with a hint if the packages aren't installed; otherwise the tool's refusal would
        // show up further down as a puzzling difference in text.
        QVERIFY2(QFileInfo::exists(project + QStringLiteral("/node_modules/.bin/") + runner),
                 "run scripts/install-deps.sh to install the fixture's packages");
        TestRunnerTool tool(project, std::nullopt, std::nullopt);

        const ToolResult all = run(tool);
        QVERIFY(all.isError);
        const QString text = steady(all.content).replace(project, QStringLiteral("@"));
        // Only the beginning is compared, because the stack lines that can follow point into the
        // runner's own packages.
        QVERIFY2(text.startsWith(QStringLiteral("Error: PASS 2 / FAIL 1 / SKIP 1 in Ns\n\n") + failure + QLatin1Char('\n')),
                 qPrintable(text));
        // Colour asked for by the environment the runner inherits stays out of the summary.
        qputenv("FORCE_COLOR", "1");
        const ToolResult coloured = run(tool);
        // Unset right after the run and before the checks, so that a failing check can't leave the
        // variable set for later tests.
        qunsetenv("FORCE_COLOR");
        QCOMPARE(steady(coloured.content), steady(all.content));
        // 0x1B is the escape character that begins a terminal colour code.
        QVERIFY(!coloured.content.contains(QChar(0x1B)));
        QCOMPARE(steady(run(tool, {{"filter", "joins"}}).content), byName);
        QCOMPARE(steady(run(tool, {{"filter", "text.test.js"}}).content), QStringLiteral("PASS 1 / FAIL 0 / SKIP 0 in Ns"));

        // The same project without its packages is refused before npx could fetch anything.
        TempDir dir;
        dir.mkdir(QStringLiteral("web"));
        // The package.json alone is enough for detection, so the refusal comes from the runner
        // missing in node_modules.
        QFile::copy(project + QStringLiteral("/package.json"), dir.filePath(QStringLiteral("web/package.json")));
        TestRunnerTool bare(dir.filePath(QStringLiteral("web")), std::nullopt, std::nullopt);
        QCOMPARE(run(bare).content,
                 QStringLiteral("Error: node_modules/.bin/%1 is missing; run npm install first.").arg(runner));
    }

    // The permission sheet names the report file the run then writes, not one of a run that never happens.
    void permissionSheetNamesTheRunsReport()
    {
        TempDir dir;
        const QString pest = copyFixture(dir, QStringLiteral("pest"));
        // The same tool object serves the sheet and the run, as it has to carry the report path
        // from one to the other.
        TestRunnerTool tool(pest, std::nullopt, std::nullopt);
        const ToolArgs arguments{{"filter", "discount"}};
        const QString detail = waitTask(tool.permissionDetail(arguments));
        static const QRegularExpression reportArgument(QStringLiteral("--log-junit (\\S+\\.xml)"));
        const QString shown = reportArgument.match(detail).captured(1);
        QVERIFY2(!shown.isEmpty(), qPrintable(detail));
        QCOMPARE(detail, QStringLiteral("%1/vendor/bin/pest --log-junit %2 --no-progress --colors=never --filter discount")
                             .arg(pest, shown));

        QVERIFY(run(tool, arguments).isError); // the fixture's report holds a failure
        // The stub writes one argument per line: index 0 is --log-junit and index 1 the report
        // path.
        const QList<QByteArray> used = dir.read(QStringLiteral("pest/arguments.txt")).split('\n');
        QCOMPARE(QString::fromUtf8(used.value(1)), shown);
        QVERIFY(!QFileInfo::exists(shown));

        // A run no sheet was shown for gets a place of its own.
        QVERIFY(run(tool, arguments).isError);
        // The path shown on the sheet is used up by the first run; the same arguments then lead to
        // another one.
        QVERIFY(QString::fromUtf8(dir.read(QStringLiteral("pest/arguments.txt")).split('\n').value(1)) != shown);
    }

    void stubRunners()
    {
        TempDir dir;
        const QString pest = copyFixture(dir, QStringLiteral("pest"));
        TestRunnerTool pestTool(pest, std::nullopt, std::nullopt);
        const ToolResult pestRun = run(pestTool, {{"filter", "discount"}, {"failed_only", true}});
        QCOMPARE(steady(pestRun.content),
                 QStringLiteral("Error: PASS 2 / FAIL 1 / SKIP 1 in Ns\n\n"
                                "FAIL Tests.Feature.CartTest::it applies the discount  "
                                "(tests/Feature/CartTest.php::it applies the discount)\n"
                                "  Failed asserting that 90 is identical to 80.\n"
                                "  at tests/Feature/CartTest.php:14"));
        // The first two lines, --log-junit and a path that changes from run to run, are left out.
        // The empty last entry comes from the closing line break.
        QCOMPARE(dir.read(QStringLiteral("pest/arguments.txt")).split('\n').mid(2),
                 (QList<QByteArray>{"--no-progress", "--colors=never", "--retry", "--filter", "discount", ""}));

        const QString flutter = copyFixture(dir, QStringLiteral("flutter"));
        const QByteArray path = qgetenv("PATH");
        // The fixture's bin folder goes first, so the stub there is found as "flutter". The old
        // PATH is put back right after the run, before a failing check can leave the function.
        qputenv("PATH", flutter.toLocal8Bit() + "/bin:" + path);
        TestRunnerTool flutterTool(flutter, std::nullopt, std::nullopt);
        const ToolResult flutterRun = run(flutterTool, {{"filter", "test/calc_test.dart"}, {"failed_only", true}});
        qputenv("PATH", path);
        // The duration is read from the stub's events, not measured, so steady() isn't needed.
        QCOMPARE(flutterRun.content,
                 QStringLiteral("Error: PASS 1 / FAIL 1 / SKIP 1 in 1.2s\n\n"
                                "FAIL subtracts numbers  (/home/dev/calc/test/calc_test.dart:9)\n"
                                "  Expected: <4>\n"
                                "  Actual: <3>\n"
                                "  package:matcher                 expect\n"
                                "  test/calc_test.dart 10:5  main.<fn>\n\n"
                                "Note: flutter test cannot re-run only failures; the whole selection ran."));
        // failed_only leaves no trace in the arguments; it shows only as the note in the result.
        QCOMPARE(dir.read(QStringLiteral("flutter/arguments.txt")), QByteArray("test\n--machine\ntest/calc_test.dart\n"));
    }
};

QTEST_GUILESS_MAIN(TestRunnerTest)
#include "tst_test_runner.moc"
