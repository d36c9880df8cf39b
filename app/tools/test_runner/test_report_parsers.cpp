/*
 * Turns the output of three kinds of test run into one TestSummary of counts, failures and
 * duration. The JUnit reader streams XML and keeps a stack of open cases, the Jest reader walks
 * one JSON object, and the flutter reader joins line events by test id. Input that is not
 * recognisable as the format gives nullopt, which differs from a summary with zero tests. Each
 * parser keeps its state in locals, so calls do not affect each other.
 */
#include "tools/test_runner/test_report_parsers.h"

#include "core/client/tool_args.h"

#include <QHash>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

#include <cmath>
#include <vector>

namespace kv {

namespace {

// The first line of a text and the rest, as the Jest and flutter reports split their failures.
void splitMessage(const QString &text, TestFailureInfo &failure)
{
    // For "boom\nat x" the message is "boom" and the detail "at x"; a single line leaves the
    // detail empty.
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    failure.message = newline < 0 ? text : text.left(newline);
    failure.detail = newline < 0 ? QString() : text.mid(newline + 1);
}

// One <testcase> while its children stream past.
struct OpenCase {
    // Depth of the testcase element itself, so its direct children sit at depth + 1 and its end
    // tag can be recognised.
    qint64 depth = 0;
    TestFailureInfo info;
    bool failed = false;  // a <failure>, else an <error> child
    bool errored = false; // an <error> child, kept only while no <failure> came
    bool skipped = false;
    QString failureText, failureMessage;
    // Kept apart from the text because a present but empty message attribute still counts as the
    // message.
    bool failureHasMessage = false;
    QString errorText, errorMessage;
    bool errorHasMessage = false;
    // The child whose text is being gathered: 1 failure, 2 error, 0 none.
    int collecting = 0;
    // Depth of the failure or error element being gathered; elements nested inside it are deeper
    // and do not end the gathering.
    qint64 collectingDepth = 0;
};

// Builds the failure entry when a case closes, since its text is complete only then. A failure
// element takes precedence over an error element, whichever came first.
void finishFailure(OpenCase &open, TestSummary &summary)
{
    const bool useFailure = open.failed;
    const QString text = (useFailure ? open.failureText : open.errorText).trimmed();
    const bool hasMessage = useFailure ? open.failureHasMessage : open.errorHasMessage;
    TestFailureInfo info = open.info;
    if (hasMessage) {
        info.message = useFailure ? open.failureMessage : open.errorMessage;
    } else {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'));
        info.message = newline < 0 ? text : text.left(newline);
    }
    // Text up to and including the first occurrence of the message is cut from the detail, so it
    // is not shown twice. With message "boom" and text "Error: boom\n at x" the detail is "at x";
    // if the message does not occur, the whole text stays.
    const qsizetype at = info.message.isEmpty() ? -1 : text.indexOf(info.message);
    info.detail = at < 0 ? text : text.mid(at + info.message.size()).trimmed();
    summary.failures << info;
}

} // namespace

std::optional<TestSummary> TestReportParsers::junit(const QString &text)
{
    QXmlStreamReader xml(text);
    TestSummary summary;
    double seconds = 0;
    bool sawCase = false;
    bool sawSuite = false;
    qint64 depth = 0;
    // A stack, because a testcase may contain another; the innermost open case is at the back.
    std::vector<OpenCase> open;

    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // Raised before the element is examined and lowered after its end tag is handled, so
            // both tags of one element see the same depth. With testsuites at 1, testsuite at 2
            // and testcase at 3, a failure is read at 4.
            ++depth;
            const QStringView name = xml.name();
            const auto attributes = xml.attributes();
            // Only direct children of the innermost case set its outcome, and none are looked at
            // while the text of a failure or error is being gathered.
            if (!open.empty() && open.back().collecting == 0 && depth == open.back().depth + 1) {
                OpenCase &current = open.back();
                // The first failure element wins; a repeated one does not start gathering, so its
                // text is ignored too.
                if (name == u"failure" && !current.failed) {
                    current.failed = true;
                    current.failureHasMessage = attributes.hasAttribute(QStringLiteral("message"));
                    current.failureMessage = attributes.value(QStringLiteral("message")).toString();
                    current.collecting = 1;
                    current.collectingDepth = depth;
                } else if (name == u"error" && !current.errored) {
                    current.errored = true;
                    current.errorHasMessage = attributes.hasAttribute(QStringLiteral("message"));
                    current.errorMessage = attributes.value(QStringLiteral("message")).toString();
                    current.collecting = 2;
                    current.collectingDepth = depth;
                } else if (name == u"skipped") {
                    current.skipped = true;
                }
            }
            if (name == u"testsuite") {
                sawSuite = true;
            } else if (name == u"testcase") {
                sawCase = true;
                bool ok = false;
                const double time = attributes.value(QStringLiteral("time")).toDouble(&ok);
                // A missing, unreadable, infinite or NaN time adds nothing, so one bad value
                // cannot spoil the total.
                if (ok && std::isfinite(time))
                    seconds += time;
                OpenCase next;
                next.depth = depth;
                const bool hasClassname = attributes.hasAttribute(QStringLiteral("classname"));
                const bool hasClass = attributes.hasAttribute(QStringLiteral("class"));
                // The classname attribute is preferred to class. Classname "a.B" with name "c"
                // gives "a.B::c"; without either attribute the name stands alone.
                QString name = hasClassname ? attributes.value(QStringLiteral("classname")).toString()
                                            : attributes.value(QStringLiteral("class")).toString();
                if (hasClassname || hasClass)
                    name += QStringLiteral("::");
                next.info.name = name + attributes.value(QStringLiteral("name")).toString();
                if (attributes.hasAttribute(QStringLiteral("file"))) {
                    QString location = attributes.value(QStringLiteral("file")).toString();
                    // A line is used only together with a file, as in "a.py:7".
                    if (attributes.hasAttribute(QStringLiteral("line")))
                        location += QLatin1Char(':') + attributes.value(QStringLiteral("line")).toString();
                    next.info.location = location;
                }
                // Pushed last: growing the vector may move its elements, so no reference to an
                // open case may be held across this.
                open.push_back(std::move(next));
            }
        } else if (token == QXmlStreamReader::Characters) {
            // Text of nested cases counts for their own failure only.
            if (!open.empty() && open.back().collecting != 0) {
                OpenCase &current = open.back();
                (current.collecting == 1 ? current.failureText : current.errorText) += xml.text();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (!open.empty()) {
                OpenCase &current = open.back();
                // The end of the gathered child stops the gathering but leaves the case open, as
                // skipped or error siblings may follow.
                if (current.collecting != 0 && depth == current.collectingDepth) {
                    current.collecting = 0;
                } else if (depth == current.depth) {
                    // A failure or error outranks skipped, so each closed case adds to exactly one
                    // of the three counts.
                    if (current.failed || current.errored) {
                        ++summary.failed;
                        finishFailure(current, summary);
                    } else if (current.skipped) {
                        ++summary.skipped;
                    } else {
                        ++summary.passed;
                    }
                    // The enclosing case, if there is one, becomes current again and goes on with
                    // its own children.
                    open.pop_back();
                }
            }
            --depth;
        }
    }
    // Malformed or cut-off XML drops the whole result, including cases already counted, rather
    // than giving partial totals.
    if (xml.hasError())
        return std::nullopt;
    // A suite without cases is a valid empty run; other well-formed XML is not a report.
    if (!sawCase && !sawSuite)
        return std::nullopt;
    // Case times are summed in seconds and rounded once at the end: 0.25 and 1.5 give 1750 ms.
    summary.duration = std::llround(seconds * 1000.0);
    return summary;
}

std::optional<TestSummary> TestReportParsers::jestJson(const QString &text)
{
    // Whatever is printed before the first brace is skipped.
    const qsizetype brace = text.indexOf(QLatin1Char('{'));
    if (brace < 0)
        return std::nullopt;
    // Exceptions are turned off, so bad JSON comes back as a discarded value, tested next.
    const ToolArgs report = ToolArgs::parse(text.mid(brace).toStdString(), nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("testResults"))
        return std::nullopt;

    TestSummary summary;
    const ToolArgs &files = report["testResults"];
    // Files may end in any order, so the latest end time is kept for the duration.
    std::optional<double> latestEnd;
    if (files.is_array()) {
        for (const ToolArgs &file : files) {
            if (!file.is_object())
                continue;
            const std::optional<QString> path =
                file.contains("name") ? std::optional<QString>(jsonText(file["name"])) : std::nullopt;
            if (file.contains("endTime") && file["endTime"].is_number()) {
                const double end = file["endTime"].get<double>();
                if (!latestEnd || end > *latestEnd)
                    latestEnd = end;
            }
            // An empty result list counts as none, so that a file which failed without reporting a
            // single test reaches the branch for its own message.
            const bool hasResults = file.contains("assertionResults") && file["assertionResults"].is_array()
                && !file["assertionResults"].empty();
            if (hasResults) {
                for (const ToolArgs &test : file["assertionResults"]) {
                    // Only failed tests are read one by one; the passed and skipped counts come
                    // from the report's totals.
                    if (!test.is_object() || !test.contains("status") || jsonText(test["status"]) != u"failed")
                        continue;
                    QStringList messages;
                    if (test.contains("failureMessages") && test["failureMessages"].is_array()) {
                        for (const ToolArgs &message : test["failureMessages"])
                            messages << jsonText(message);
                    }
                    TestFailureInfo failure;
                    // fullName is preferred to title; with neither, the name stays empty.
                    if (test.contains("fullName") && !test["fullName"].is_null())
                        failure.name = jsonText(test["fullName"]);
                    else if (test.contains("title") && !test["title"].is_null())
                        failure.name = jsonText(test["title"]);
                    std::optional<QString> line;
                    if (test.contains("location") && test["location"].is_object() && test["location"].contains("line")
                        && !test["location"]["line"].is_null())
                        line = jsonText(test["location"]["line"]);
                    if (path)
                        failure.location = line ? *path + QLatin1Char(':') + *line : *path;
                    // Several messages are joined first, so the first line of the first one
                    // becomes the message and the rest the detail.
                    splitMessage(messages.join(QLatin1Char('\n')), failure);
                    summary.failures << failure;
                }
            } else if (file.contains("message") && !file["message"].is_null() && file.contains("status")
                       && jsonText(file["status"]) == u"failed") {
                const QString message = jsonText(file["message"]);
                TestFailureInfo failure;
                failure.name = QStringLiteral("suite");
                failure.location = path;
                const qsizetype newline = message.indexOf(QLatin1Char('\n'));
                failure.message = newline < 0 ? message : message.left(newline);
                // The detail repeats the first line here, unlike splitMessage, so it holds the
                // file's message in full.
                failure.detail = message;
                summary.failures << failure;
            }
        }
    }

    // Gives nullopt for a missing or non-numeric total, which lets each caller choose its own
    // fallback.
    const auto count = [&report](const char *key) -> std::optional<qint64> {
        if (!report.contains(key) || !report[key].is_number())
            return std::nullopt;
        return jsonInteger(report[key]);
    };
    summary.passed = int(count("numPassedTests").value_or(0));
    // The report's own total wins; the number of collected failures stands in only when it is
    // missing.
    summary.failed = int(count("numFailedTests").value_or(summary.failures.size()));
    summary.skipped = int(count("numPendingTests").value_or(0) + count("numTodoTests").value_or(0));
    if (report.contains("startTime") && report["startTime"].is_number()) {
        const double start = report["startTime"].get<double>();
        // Never before the start: start 1000 with file ends 1800 and 2500 gives 1500, and no later
        // end gives 0. Without a startTime the duration is left as it was.
        const double end = latestEnd && *latestEnd > start ? *latestEnd : start;
        summary.duration = qint64(end - start);
    }
    return summary;
}

std::optional<TestSummary> TestReportParsers::flutterMachine(const QString &text)
{
    // The default known = false tells an id never started from a stored test when the hash is
    // asked for a missing key.
    struct Started {
        ToolArgs test;
        bool known = false;
    };
    QHash<qint64, Started> tests;
    // Errors are held by test id until that test's testDone event, because one test may report
    // several.
    QHash<qint64, QStringList> errors;
    TestSummary summary;
    bool sawObject = false;

    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Lines that are not JSON objects, such as plain prints between events, are passed over
        // instead of failing the parse.
        if (!line.startsWith(QLatin1Char('{')))
            continue;
        const ToolArgs event = ToolArgs::parse(line.toStdString(), nullptr, false);
        if (event.is_discarded() || !event.is_object())
            continue;
        // One object of whatever type is enough for a summary; without one the result is nullopt.
        sawObject = true;
        const QString type = event.contains("type") ? jsonText(event["type"]) : QString();
        if (type == u"testStart") {
            if (!event.contains("test") || !event["test"].is_object())
                continue;
            const ToolArgs &test = event["test"];
            if (const auto id = test.contains("id") ? jsonInteger(test["id"]) : std::nullopt)
                tests[*id] = Started{test, true};
        } else if (type == u"error") {
            const auto id = event.contains("testID") ? jsonInteger(event["testID"]) : std::nullopt;
            if (!id)
                continue;
            const QString stack = event.contains("stackTrace") ? jsonText(event["stackTrace"]) : QString();
            // The error text comes first, so its first line later becomes the message and the
            // stack lands in the detail.
            errors[*id] << (event.contains("error") ? jsonText(event["error"]) : QString()) + QLatin1Char('\n') + stack;
        } else if (type == u"testDone") {
            const auto id = event.contains("testID") ? jsonInteger(event["testID"]) : std::nullopt;
            // A finish without a recorded start is not counted, as there is no name or location
            // for it.
            if (!id || !tests.value(*id).known)
                continue;
            // Checked before the outcome, so a hidden entry enters no count, even if it failed.
            if (event.contains("hidden") && event["hidden"].is_boolean() && event["hidden"].get<bool>())
                continue;
            if (event.contains("skipped") && event["skipped"].is_boolean() && event["skipped"].get<bool>()) {
                ++summary.skipped;
                continue;
            }
            // Every result other than "success", a missing one included, counts as a failure.
            if (event.contains("result") && jsonText(event["result"]) == u"success") {
                ++summary.passed;
                continue;
            }
            ++summary.failed;
            const ToolArgs test = tests.value(*id).test;
            TestFailureInfo failure;
            failure.name = test.contains("name") ? jsonText(test["name"]) : QString();
            if (test.contains("url") && !test["url"].is_null()) {
                const QString url = jsonText(test["url"]);
                const QUrl parsed(url);
                // A file URL becomes a local path; other schemes, such as package:, stay as
                // written. The line number is then appended after a colon.
                QString location = parsed.isLocalFile() ? parsed.toLocalFile() : url;
                if (test.contains("line") && !test["line"].is_null())
                    location += QLatin1Char(':') + jsonText(test["line"]);
                failure.location = location;
            }
            // With no error recorded for the test, message and detail are both empty, but the
            // failure is still listed.
            splitMessage(errors.value(*id).join(QLatin1Char('\n')), failure);
            summary.failures << failure;
        } else if (type == u"done") {
            // Taken from the closing event, not summed over tests; a done event without a usable
            // time leaves the duration unset.
            summary.duration = event.contains("time") ? jsonInteger(event["time"]) : std::nullopt;
        }
    }
    if (!sawObject)
        return std::nullopt;
    return summary;
}

} // namespace kv
