/*
 * Feeds test reports to the three parsers of TestReportParsers and compares the resulting
 * TestSummary, or its rendered text, with fixed expectations. Recorded reports from the fixture
 * folder go through parsing and rendering in one table; the tests for each parser use short inline
 * reports with odd or broken input, and a report that can't be used yields an empty optional. A
 * last test builds a TestSummary by hand to check rendering alone. Durations are held in
 * milliseconds and rendered in seconds with one decimal.
 */
#include "test_env.h"
#include "tools/test_runner/test_report_parsers.h"

#include <QFile>
#include <QtTest>

using namespace kv;

namespace {

// A missing fixture ends the program at once; an empty string passed on would look like a fault in
// the parser.
QString fixture(const QString &relative)
{
    QFile file(test::dataPath(QStringLiteral("tests/") + relative));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(relative));
    return QString::fromUtf8(file.readAll());
}

using Parser = std::optional<TestSummary> (*)(const QString &);

} // namespace

class TestReportParsersTest : public QObject {
    Q_OBJECT

private slots:
    // Reports written by the real runners on the fixture projects (paths rewritten to /home/dev).
    void capturedReports_data()
    {
        QTest::addColumn<QString>("file");
        // Index into the parsers array of capturedReports(): 0 is JUnit XML, 1 the Jest JSON that
        // Vitest writes as well, 2 Flutter's event lines.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("rendered");
        QTest::newRow("phpunit 9.6") << "reports/phpunit.xml" << 0
                                     << "PASS 2 / FAIL 1 / SKIP 1 in 0.0s\n\n"
                                        "FAIL MathTest::testSubtracts  (/home/dev/shop/tests/MathTest.php:12)\n"
                                        "  MathTest::testSubtracts\n"
                                        "  Failed asserting that 3 is identical to 4.\n"
                                        "  /home/dev/shop/tests/MathTest.php:14";
        // The message closes pytest's short traceback, so nothing of it is left as detail.
        QTest::newRow("pytest 7.2") << "reports/pytest.xml" << 0
                                    << "PASS 2 / FAIL 1 / SKIP 1 in 0.0s\n\n"
                                       "FAIL test_math::test_subtracts\n"
                                       "  assert (5 - 2) == 4";
        // The location has no line number here: it is the file and the test's name joined by "::",
        // shown as it stands.
        QTest::newRow("pest") << "pest/report.xml" << 0
                              << "PASS 2 / FAIL 1 / SKIP 1 in 0.0s\n\n"
                                 "FAIL Tests.Feature.CartTest::it applies the discount  "
                                 "(tests/Feature/CartTest.php::it applies the discount)\n"
                                 "  Failed asserting that 90 is identical to 80.\n"
                                 "  at tests/Feature/CartTest.php:14";
        // The detail has 17 lines that aren't blank: "Expected", "Received" and 13 stack lines
        // make up the 15 shown, and the closing line counts the remaining 2.
        QTest::newRow("jest 30") << "reports/jest.json" << 1
                                 << "PASS 2 / FAIL 1 / SKIP 1 in 1.8s\n\n"
                                    "FAIL subtracts numbers  (/home/dev/web/math.test.js)\n"
                                    "  Error: expect(received).toBe(expected) // Object.is equality\n"
                                    "  Expected: 4\n"
                                    "  Received: 3\n"
                                    "      at Object.toBe (/home/dev/web/math.test.js:6:17)\n"
                                    "      at Promise.finally.completed (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:1557:28)\n"
                                    "      at new Promise (<anonymous>)\n"
                                    "      at callAsyncCircusFn (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:1497:10)\n"
                                    "      at _callCircusTest (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:1007:40)\n"
                                    "      at processTicksAndRejections (node:internal/process/task_queues:95:5)\n"
                                    "      at _runTest (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:947:3)\n"
                                    "      at /home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:849:7\n"
                                    "      at _runTestsForDescribeBlock (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:862:11)\n"
                                    "      at run (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:761:3)\n"
                                    "      at runAndTransformResultsToJestFormat (/home/dev/web/node_modules/jest-circus/build/jestAdapterInit.js:1918:21)\n"
                                    "      at jestAdapter (/home/dev/web/node_modules/jest-circus/build/runner.js:101:19)\n"
                                    "      at runTestInternal (/home/dev/web/node_modules/jest-runner/build/testWorker.js:275:16)\n"
                                    "  [\u2026 2 more lines \u2026]";
        // Ten detail lines stay under the limit of 15, so nothing is cut. The first one stands
        // without an indent of its own, while the later ones keep four spaces after the two added
        // by rendering.
        QTest::newRow("vitest 3") << "reports/vitest.json" << 1
                                  << "PASS 2 / FAIL 1 / SKIP 1 in 3.1s\n\n"
                                     "FAIL subtracts numbers  (/home/dev/web/math.test.js)\n"
                                     "  AssertionError: expected 3 to be 4 // Object.is equality\n"
                                     "  at /home/dev/web/math.test.js:8:17\n"
                                     "      at file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:155:11\n"
                                     "      at file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:752:26\n"
                                     "      at file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:1897:20\n"
                                     "      at new Promise (<anonymous>)\n"
                                     "      at runWithTimeout (file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:1863:10)\n"
                                     "      at runTest (file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:1574:12)\n"
                                     "      at processTicksAndRejections (node:internal/process/task_queues:95:5)\n"
                                     "      at runSuite (file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:1729:8)\n"
                                     "      at runFiles (file:///home/dev/web/node_modules/@vitest/runner/dist/chunk-hooks.js:1787:3)";
        // Hidden loading test and a stray text line left out.
        QTest::newRow("flutter machine") << "flutter/events.jsonl" << 2
                                         << "PASS 1 / FAIL 1 / SKIP 1 in 1.2s\n\n"
                                            "FAIL subtracts numbers  (/home/dev/calc/test/calc_test.dart:9)\n"
                                            "  Expected: <4>\n"
                                            "  Actual: <3>\n"
                                            "  package:matcher                 expect\n"
                                            "  test/calc_test.dart 10:5  main.<fn>";
    }
    void capturedReports()
    {
        QFETCH(QString, file);
        QFETCH(int, kind);
        QFETCH(QString, rendered);
        const Parser parsers[] = {&TestReportParsers::junit, &TestReportParsers::jestJson,
                                  &TestReportParsers::flutterMachine};
        const auto summary = parsers[kind](fixture(file));
        QVERIFY(summary);
        QCOMPARE(summary->render(), rendered);
    }

    void junitEdges()
    {
        // Three refusals: text that isn't XML, XML with another root element, and a report that
        // breaks off before its closing tags. The broken one yields nothing rather than the tests
        // read so far.
        QVERIFY(!TestReportParsers::junit(QStringLiteral("PASS all good")));
        QVERIFY(!TestReportParsers::junit(QStringLiteral("<report><case/></report>")));
        QVERIFY(!TestReportParsers::junit(QStringLiteral("<testsuite><testcase name=\"a\">")));

        // A suite without tests is still a valid report; its duration is 0 rather than absent, so
        // "in 0.0s" is printed.
        const auto empty = TestReportParsers::junit(QStringLiteral("<testsuite name=\"none\"/>"));
        QVERIFY(empty);
        QCOMPARE(empty->summaryLine(), QStringLiteral("PASS 0 / FAIL 0 / SKIP 0 in 0.0s"));

        const auto cases = TestReportParsers::junit(QStringLiteral(
            "<testsuites><testsuite>"
            "<testcase classname=\"App.Tests\" name=\"adds\" time=\"0.25\"/>"
            "<testcase name=\"bare\" time=\"x\" file=\"t.py\"/>"
            "<testcase class=\"K\" name=\"repeats\" file=\"k.php\" line=\"7\">"
            "<failure message=\"boom happened\">boom happened\n  at k.php:9\n</failure></testcase>"
            "<testcase name=\"untitled\"><error>first line\n second <![CDATA[<raw>]]> line \n</error></testcase>"
            "<testcase name=\"both\"><skipped/><failure message=\"m\">other text</failure></testcase>"
            "<testcase name=\"skips\"><skipped message=\"later\"/></testcase>"
            "</testsuite></testsuites>"));
        QVERIFY(cases);
        // Of the six cases, adds and bare pass, repeats, untitled and both fail, and skips is
        // skipped.
        QCOMPARE(cases->passed, 2);
        QCOMPARE(cases->failed, 3);
        QCOMPARE(cases->skipped, 1);
        // Only adds has a usable time: 0.25 s gives 250 ms. The unreadable "x" and the missing
        // times add nothing.
        QCOMPARE(cases->duration, std::optional<qint64>(250));
        // Failures keep the report's order. The first takes its name from the class attribute and
        // the test name, and its location from file and line; the other two have no file, so their
        // location is nullopt. The extra parentheses around the expected values keep the commas
        // inside the braces from splitting the macro's arguments.
        QCOMPARE(cases->failures.size(), 3);
        // The message repeated at the top of the body is not shown twice.
        QCOMPARE(cases->failures[0],
                 (TestFailureInfo{QStringLiteral("K::repeats"), QStringLiteral("k.php:7"), QStringLiteral("boom happened"),
                                  QStringLiteral("at k.php:9")}));
        // Without a message attribute: the first line, and the rest of the body (CDATA included) as detail.
        QCOMPARE(cases->failures[1],
                 (TestFailureInfo{QStringLiteral("untitled"), std::nullopt, QStringLiteral("first line"),
                                  QStringLiteral("second <raw> line")}));
        // A failure beside skipped counts as failed; a message absent from the body leaves it whole.
        QCOMPARE(cases->failures[2],
                 (TestFailureInfo{QStringLiteral("both"), std::nullopt, QStringLiteral("m"), QStringLiteral("other text")}));
        // 250 ms is 0.25 s, which one decimal turns into 0.3.
        QCOMPARE(cases->render().section(QLatin1Char('\n'), 0, 0), QStringLiteral("PASS 2 / FAIL 3 / SKIP 1 in 0.3s"));
    }

    void jestEdges()
    {
        const QString report = QStringLiteral(
            "{\"numPassedTests\":1,\"numPendingTests\":2,\"numTodoTests\":1,\"startTime\":1000,"
            "\"testResults\":["
            "{\"name\":\"/w/a.test.js\",\"endTime\":2234.9,\"status\":\"failed\",\"message\":\"\",\"assertionResults\":["
            "{\"status\":\"passed\",\"title\":\"ok\"},"
            "{\"status\":\"failed\",\"title\":\"t\",\"fullName\":\"group t\",\"location\":{\"line\":12,\"column\":3},"
            "\"failureMessages\":[\"Error: first\\nsecond\",\"third\"]}]},"
            "{\"name\":\"/w/b.test.js\",\"endTime\":1500,\"status\":\"failed\",\"assertionResults\":[],"
            "\"message\":\"Cannot find module './x'\\n  at b.test.js:1\"},"
            "7]}");
        // Console text before the report is ignored.
        const auto summary = TestReportParsers::jestJson(QStringLiteral("console.log\n  hello\n") + report);
        QVERIFY(summary);
        QCOMPARE(summary->passed, 1);
        // One failed test plus one suite that failed without test results. The first file's own
        // "failed" status isn't counted on top of its failed test.
        QCOMPARE(summary->failed, 2); // no numFailedTests: the failures found
        QCOMPARE(summary->skipped, 3);
        // From startTime 1000 to the latest endTime 2234.9 it is 1234.9 ms, and the fraction is
        // dropped. The second file's 1500 doesn't win for being listed last.
        QCOMPARE(summary->duration, std::optional<qint64>(1234));
        QCOMPARE(summary->failures.size(), 2);
        // The two failure messages are joined with a line break; the first line becomes the
        // message and the rest the detail. The location's line is appended to the file name, its
        // column isn't.
        QCOMPARE(summary->failures[0],
                 (TestFailureInfo{QStringLiteral("group t"), QStringLiteral("/w/a.test.js:12"),
                                  QStringLiteral("Error: first"), QStringLiteral("second\nthird")}));
        // A suite failure has a file without a line, and its detail holds the whole message, first
        // line included, unlike the detail of a failed test.
        QCOMPARE(summary->failures[1],
                 (TestFailureInfo{QStringLiteral("suite"), QStringLiteral("/w/b.test.js"),
                                  QStringLiteral("Cannot find module './x'"),
                                  QStringLiteral("Cannot find module './x'\n  at b.test.js:1")}));
        QCOMPARE(summary->summaryLine(), QStringLiteral("PASS 1 / FAIL 2 / SKIP 3 in 1.2s"));

        // Text after the report makes it unreadable.
        QVERIFY(!TestReportParsers::jestJson(report + QStringLiteral("\nDone in 2s.")));
        QVERIFY(!TestReportParsers::jestJson(QStringLiteral("no json here")));
        // Without testResults an object isn't taken for a report, even if it carries a count.
        QVERIFY(!TestReportParsers::jestJson(QStringLiteral("{\"numPassedTests\":1}")));
        // A given numFailedTests goes before the number of failures found: 4 here, with an empty
        // list. Without times the duration is absent, and the summary line ends without its "in"
        // part.
        const auto bare = TestReportParsers::jestJson(QStringLiteral("{\"testResults\":[],\"numFailedTests\":4}"));
        QVERIFY(bare);
        QCOMPARE(bare->failed, 4);
        QCOMPARE(bare->summaryLine(), QStringLiteral("PASS 0 / FAIL 4 / SKIP 0"));
    }

    void flutterEdges()
    {
        // Plain text, broken JSON and an array: none of the three lines is a usable event, and
        // with nothing recognised the answer is empty.
        QVERIFY(!TestReportParsers::flutterMachine(QStringLiteral("Running tests...\n{broken\n[1,2]\n")));
        // One known event is enough for a report, even with zero counts. Its 77 ms are rendered as
        // 0.1 s.
        const auto done = TestReportParsers::flutterMachine(QStringLiteral("{\"type\":\"done\",\"time\":77}"));
        QVERIFY(done);
        QCOMPARE(done->summaryLine(), QStringLiteral("PASS 0 / FAIL 0 / SKIP 0 in 0.1s"));
        QCOMPARE(done->duration, std::optional<qint64>(77));

        // Test 1 is hidden, so its success isn't counted; test 9 finishes without having started
        // and is ignored; test 2 ends with "error" and counts as failed. The indent before its
        // start event doesn't keep the line from being read.
        const auto summary = TestReportParsers::flutterMachine(QStringLiteral(
            "{\"type\":\"testStart\",\"test\":{\"id\":1,\"name\":\"loading\",\"url\":null}}\n"
            "{\"type\":\"testDone\",\"testID\":1,\"result\":\"success\",\"hidden\":true}\n"
            "{\"type\":\"testDone\",\"testID\":9,\"result\":\"failure\",\"hidden\":false}\n"
            "  {\"type\":\"testStart\",\"test\":{\"id\":2,\"name\":\"quiet\",\"url\":\"package:calc/x.dart\"}}\n"
            "{\"type\":\"testDone\",\"testID\":2,\"result\":\"error\",\"hidden\":false}\n"));
        QVERIFY(summary);
        QCOMPARE(summary->passed, 0);
        QCOMPARE(summary->failed, 1);
        // The duration comes from the done event, which this report doesn't have.
        QCOMPARE(summary->duration, std::nullopt);
        // No event brought an error text, so message and detail are empty, and the url alone is
        // the location.
        QCOMPARE(summary->failures[0], (TestFailureInfo{QStringLiteral("quiet"), QStringLiteral("package:calc/x.dart"),
                                                        QString(), QString()}));
        QCOMPARE(summary->render(), QStringLiteral("PASS 0 / FAIL 1 / SKIP 0\n\nFAIL quiet  (package:calc/x.dart)"));
    }

    void renderCutsLongDetail()
    {
        QStringList lines;
        // Each numbered line is followed by a blank one. Rendering drops the blanks before it
        // counts, so 40 of the 80 lines remain: 15 are shown and 25 are only counted.
        for (int i = 1; i <= 40; ++i)
            lines << QStringLiteral("line %1").arg(i) << QString();
        TestSummary summary;
        summary.failed = 1;
        summary.duration = 1234;
        // The message is trimmed and both of its lines are indented; an empty location prints no
        // parentheses.
        summary.failures << TestFailureInfo{QStringLiteral("t"), QString(), QStringLiteral(" two\nlines "),
                                            lines.join(QLatin1Char('\n'))};
        QStringList expected{QStringLiteral("PASS 0 / FAIL 1 / SKIP 0 in 1.2s"), QString(), QStringLiteral("FAIL t"),
                             QStringLiteral("  two"), QStringLiteral("  lines")};
        for (int i = 1; i <= 15; ++i)
            expected << QStringLiteral("  line %1").arg(i);
        expected << QStringLiteral("  [\u2026 25 more lines \u2026]");
        QCOMPARE(summary.render(), expected.join(QLatin1Char('\n')));
    }
};

QTEST_GUILESS_MAIN(TestReportParsersTest)
#include "tst_test_report_parsers.moc"
