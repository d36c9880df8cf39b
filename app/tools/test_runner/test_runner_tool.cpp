/*
 * Runs a project's test suite through the runner that its files or settings point to and turns the
 * runner's report into a short pass/fail answer. A call first settles on a framework name, then
 * plan() maps that name to a program, its arguments and a parser, and execute() runs the program
 * and reads the report. permissionDetail() goes through the same choice and planning beforehand
 * and leaves the report folder it named in m_shownPlaces. execute() finds that folder by the
 * dumped arguments, so both must get equal arguments for the shown command and the started one to
 * match.
 */
#include "tools/test_runner/test_runner_tool.h"

#include "tools/off_thread.h"
#include "tools/output_trimmer.h"
#include "core/process/process_leftovers.h"
#include "tools/process_runner.h"
#include "tools/test_runner/test_report_parsers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace kv {

namespace {

const QString kNoRunner = QStringLiteral(
    "No test runner detected in the project (looked for composer.json with pest/phpunit, pubspec.yaml, "
    "package.json with jest/vitest, pytest config). Set a custom test command in Settings \u2192 Tools.");

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A key that holds JSON null counts as absent. contains() has to come before the indexing, because
// operator[] on a const JSON object requires the key to exist.
bool present(const ToolArgs &args, const char *key)
{
    return args.is_object() && args.contains(key) && !args[key].is_null();
}

// Throws when the file cannot be opened. An empty result instead would make detect() take an
// unreadable manifest for one that names no runner and go on to the next framework.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

// The clock is read in milliseconds and scaled, so the number ends in 000: a reading of 1234 gives
// 1234000.
QString microsecondsNow()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
}

// The first lines of cleaned output, for answers that show a little of it.
QString firstLines(const QString &cleaned, int count)
{
    // mid() stops at the end of the list, so output with fewer than count lines comes back whole.
    return cleaned.split(QLatin1Char('\n')).mid(0, count).join(QLatin1Char('\n'));
}

// Text without a summary means that a report was read but not understood, or that the command has
// no parser. Neither is set when the runner left no report.
struct ReadReport {
    std::optional<QString> text;
    std::optional<TestSummary> summary;
};

} // namespace

// The root goes into the key exactly as given, so whoever stores the setting and whoever reads it
// must spell the path alike; a trailing slash makes another key.
QString TestRunnerKeys::framework(const QString &projectRoot)
{
    return QStringLiteral("tests.framework.") + projectRoot;
}

QString TestRunnerKeys::command(const QString &projectRoot)
{
    return QStringLiteral("tests.command.") + projectRoot;
}

TestRunnerTool::TestRunnerTool(QString projectRoot, std::optional<QString> customCommand,
                               std::optional<QString> framework, std::chrono::milliseconds timeout)
    : m_projectRoot(std::move(projectRoot))
    , m_customCommand(std::move(customCommand))
    , m_framework(std::move(framework))
    , m_timeout(timeout)
{
}

// The order of the checks is the precedence: a project whose composer.json names PHPUnit and whose
// package.json names Vitest is a phpunit project. A manifest that names no known runner does not
// end the search; it falls through to the next check.
QCoro::Task<std::optional<QString>> TestRunnerTool::detect(QString projectRoot)
{
    // The lambda owns its copy of the root, so it needs nothing from the coroutine's frame while
    // it runs elsewhere.
    const auto look = [root = std::move(projectRoot)]() -> std::optional<QString> {
        const QDir dir(root);
        if (QFileInfo(dir.filePath(QStringLiteral("composer.json"))).exists()) {
            const QByteArray composer = readAll(dir.filePath(QStringLiteral("composer.json")));
            // A plain search of the raw bytes, so the package counts in whichever section it is
            // listed. Pest is looked for first, so a composer.json that names both packages gives
            // pest.
            if (composer.contains("pestphp/pest"))
                return QStringLiteral("pest");
            if (composer.contains("phpunit/phpunit"))
                return QStringLiteral("phpunit");
        }
        if (QFileInfo(dir.filePath(QStringLiteral("pubspec.yaml"))).exists())
            return QStringLiteral("flutter");
        if (QFileInfo(dir.filePath(QStringLiteral("package.json"))).exists()) {
            const QByteArray package = readAll(dir.filePath(QStringLiteral("package.json")));
            // The quotes belong to the match: the dependency key "vitest" fits, while "@vitest/ui"
            // or a script text "vitest run" does not. The same holds for "jest" and "ts-jest"
            // below.
            if (package.contains("\"vitest\""))
                return QStringLiteral("vitest");
            if (package.contains("\"jest\""))
                return QStringLiteral("jest");
        }
        // The presence of one of these files is enough and its content is not read. They come
        // last, so they only count when no earlier check has matched.
        for (const char *config : {"pytest.ini", "pyproject.toml", "setup.cfg"}) {
            if (QFileInfo(dir.filePath(QLatin1String(config))).exists())
                return QStringLiteral("pytest");
        }
        return std::nullopt;
    };
    co_return co_await runOffThread(look);
}

QString TestRunnerTool::name() const
{
    return QStringLiteral("run_tests");
}

QString TestRunnerTool::description() const
{
    return QStringLiteral("Run the project test suite (or a subset by name, file or pattern) and get a pass/fail "
                          "summary with details of failures only. Detects Pest, PHPUnit, flutter test, Jest, Vitest "
                          "and pytest.");
}

ToolArgs TestRunnerTool::parameters() const
{
    ToolArgs properties = ToolArgs::object();
    properties["filter"] = {{"type", "string"}, {"description", "Test name, file path or pattern passed to the runner"}};
    properties["framework"] = {{"type", "string"},
                               {"enum", {"auto", "pest", "phpunit", "flutter", "jest", "vitest", "pytest", "custom"}},
                               {"description", "auto (default) detects from project files"}};
    properties["failed_only"] = {{"type", "boolean"},
                                 {"description", "Re-run only the tests that failed last time, where supported"}};
    // There is no "required" list: a call without arguments is valid and runs the whole suite with
    // the configured or detected runner.
    return ToolArgs{{"type", "object"}, {"properties", properties}};
}

// The suite is project code the model can write (a conftest.py, vendor/bin/phpunit): asked like a command,
// and confined unless the user approved the run on the sheet.
TierMap TestRunnerTool::defaultTiers() const
{
    return TierMap{{QString(), Tier::ask}};
}

bool TestRunnerTool::startsConfinedPrograms(const ToolArgs &) const
{
    return true;
}

std::chrono::milliseconds TestRunnerTool::timeout() const
{
    return m_timeout;
}

QStringList TestRunnerTool::pathArguments() const
{
    return {QStringLiteral("filter")};
}

// The first source with an answer wins: the call's argument, the configured framework, the project
// files, then the custom command. "auto" in the argument passes the choice on to the setting, and
// "auto" there passes it on to detection, so a setting of "jest" is used without looking at the
// files. Names are not checked here; plan() gives nothing for one it does not know.
QCoro::Task<std::optional<QString>> TestRunnerTool::chooseFramework(ToolArgs arguments) const
{
    QString chosen = present(arguments, "framework") ? jsonText(arguments["framework"]) : QStringLiteral("auto");
    if (chosen == u"auto")
        chosen = m_framework.value_or(QStringLiteral("auto"));
    if (chosen != u"auto")
        co_return chosen;
    if (auto detected = co_await detect(m_projectRoot))
        co_return detected;
    // Reached only when detection found nothing. To prefer the custom command over a detected
    // runner, the argument or the setting has to say "custom".
    if (m_customCommand && !m_customCommand->trimmed().isEmpty())
        co_return QStringLiteral("custom");
    co_return std::nullopt;
}

// An absent, null or blank filter gives none, which means the whole suite. Both callers of plan()
// get these checks, since plan() calls this first.
std::optional<QString> TestRunnerTool::filterArgument(const ToolArgs &arguments) const
{
    if (!present(arguments, "filter"))
        return std::nullopt;
    const QString filter = jsonText(arguments["filter"]).trimmed();
    if (filter.isEmpty())
        return std::nullopt;
    // The filter becomes an argument of its own, and a path-like one has no option name before it,
    // so "--config=a/b" would reach the runner as an option.
    if (filter.startsWith(QLatin1Char('-')))
        throw TestFilterRefused("filter must not start with \"-\"");
    // The same pattern decides in plan() whether the filter is passed as a path. The two must stay
    // equal, or a filter could be passed as a path without the check below.
    static const QRegularExpression testFile(QStringLiteral("\\.(php|dart|js|ts|tsx|jsx|py)$"));
    if (filter.contains(QLatin1Char('/')) || testFile.match(filter).hasMatch()) {
        // Both sides are cleaned first, so ".." is resolved before the comparison. With the root
        // /work/app, the filter "../app2/a.py" becomes /work/app2/a.py: it starts with /work/app
        // but not with /work/app/, and is refused. The appended slash is what tells the two
        // folders apart.
        const QString root = QDir::cleanPath(m_projectRoot);
        const QString joined = QDir::cleanPath(QDir(root).filePath(filter));
        if (!joined.startsWith(root + QLatin1Char('/')) || joined == root)
            throw TestFilterRefused("filter path is outside the project folder");
    }
    // The trimmed text is returned, not the joined path. A relative path therefore holds only
    // because execute() starts the runner in the project root.
    return filter;
}

// The hash turns the cleaned root into a folder name of fixed length without slashes. It is the
// same on each run of a project, which --lf depends on, and differs between projects so their
// records do not mix.
QString TestRunnerTool::pytestCacheDir() const
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(m_projectRoot).toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/pytest/")
        + QString::fromLatin1(digest);
}

// Builds the command without starting anything or checking that the runner is installed. Equal
// arguments and an equal reportBase give an equal command, which lets permissionDetail() show what
// execute() will later plan again.
std::optional<TestCommand> TestRunnerTool::plan(const QString &framework, const ToolArgs &arguments,
                                                const QString &reportBase) const
{
    const std::optional<QString> filter = filterArgument(arguments);
    static const QRegularExpression testFile(QStringLiteral("\\.(php|dart|js|ts|tsx|jsx|py)$"));
    const bool pathLike = filter && (filter->contains(QLatin1Char('/')) || testFile.match(*filter).hasMatch());
    // The type is checked before get<bool>(), which throws on other types. A text "true" counts as
    // false.
    const bool failedOnly = present(arguments, "failed_only") && arguments["failed_only"].is_boolean()
        && arguments["failed_only"].get<bool>();
    const QString xml = reportBase + QStringLiteral(".xml");
    const QString json = reportBase + QStringLiteral(".json");
    // Each branch calls this after its own options, so the filter ends the argument list. For
    // Pest, "logs in" adds --filter and the text, while "tests/LoginTest.php" adds only the path.
    const auto addFilter = [&](TestCommand &command, const QString &nameOption) {
        if (!filter)
            return;
        if (!pathLike)
            command.arguments << nameOption;
        command.arguments << *filter;
    };
    // For runners without such an option: the note tells the reader that more ran than was asked
    // for. It stays unset when failed_only was not requested.
    const auto noRerun = [failedOnly](TestCommand &command, const char *note) {
        if (failedOnly)
            command.note = QString::fromUtf8(note);
    };

    TestCommand command;
    if (framework == u"pest") {
        command.executable = m_projectRoot + QStringLiteral("/vendor/bin/pest");
        command.arguments = {QStringLiteral("--log-junit"), xml, QStringLiteral("--no-progress"),
                             QStringLiteral("--colors=never")};
        if (failedOnly)
            command.arguments << QStringLiteral("--retry");
        addFilter(command, QStringLiteral("--filter"));
        command.reportPath = xml;
        command.parser = &TestReportParsers::junit;
    } else if (framework == u"phpunit") {
        command.executable = m_projectRoot + QStringLiteral("/vendor/bin/phpunit");
        command.arguments = {QStringLiteral("--log-junit"), xml, QStringLiteral("--colors=never")};
        addFilter(command, QStringLiteral("--filter"));
        command.reportPath = xml;
        command.parser = &TestReportParsers::junit;
        noRerun(command, "PHPUnit cannot re-run only failures; the whole selection ran.");
    } else if (framework == u"flutter") {
        command.executable = QStringLiteral("flutter");
        command.arguments = {QStringLiteral("test"), QStringLiteral("--machine")};
        addFilter(command, QStringLiteral("--plain-name"));
        // The events arrive on standard output, so no report path is set and the captured output
        // goes to the parser.
        command.readsStdout = true;
        command.parser = &TestReportParsers::flutterMachine;
        noRerun(command, "flutter test cannot re-run only failures; the whole selection ran.");
    } else if (framework == u"jest") {
        // --no-install: a project without jest must not fetch and run whatever release is newest.
        command.executable = QStringLiteral("npx");
        command.arguments = {QStringLiteral("--no-install"), QStringLiteral("jest"), QStringLiteral("--json"),
                             QStringLiteral("--outputFile=") + json, QStringLiteral("--ci")};
        if (failedOnly)
            command.arguments << QStringLiteral("--onlyFailures");
        addFilter(command, QStringLiteral("-t"));
        command.reportPath = json;
        command.parser = &TestReportParsers::jestJson;
    } else if (framework == u"vitest") {
        command.executable = QStringLiteral("npx");
        // The word "run" asks for a single pass; in watch mode the process would stay alive until
        // the time-out.
        command.arguments = {QStringLiteral("--no-install"), QStringLiteral("vitest"), QStringLiteral("run"),
                             QStringLiteral("--reporter=json"), QStringLiteral("--outputFile=") + json};
        addFilter(command, QStringLiteral("-t"));
        command.reportPath = json;
        command.parser = &TestReportParsers::jestJson;
        noRerun(command, "Vitest cannot re-run only failures; the whole selection ran.");
    } else if (framework == u"pytest") {
        // The cache lives outside the project, so --lf has a record to narrow the run with.
        command.executable = QStringLiteral("python3");
        // "-o" and the "cache_dir=" text after it form one option and must stay next to each
        // other.
        command.arguments = {QStringLiteral("-m"), QStringLiteral("pytest"), QStringLiteral("-q"),
                             QStringLiteral("--tb=short"), QStringLiteral("--junit-xml=") + xml, QStringLiteral("-o"),
                             QStringLiteral("cache_dir=") + pytestCacheDir()};
        if (failedOnly)
            command.arguments << QStringLiteral("--lf");
        addFilter(command, QStringLiteral("-k"));
        command.reportPath = xml;
        command.parser = &TestReportParsers::junit;
    } else if (framework == u"custom") {
        const QString custom = m_customCommand.value_or(QString()).trimmed();
        if (custom.isEmpty())
            return std::nullopt;
        // The filter is the script's first argument, never part of its text.
        command.executable = QStringLiteral("/bin/sh");
        // The word after the script becomes $0, which puts the filter in $1. The command "make
        // test" with the filter "login" runs the script make test "$1" with $1 set to login;
        // without the extra word the filter would be $0 and "$1" empty. The quotes keep a filter
        // with spaces in one piece.
        command.arguments = {QStringLiteral("-c"), filter ? custom + QStringLiteral(" \"$1\"") : custom,
                             QStringLiteral("korvane")};
        if (filter)
            command.arguments << *filter;
        // No parser is set, so there is never a summary: execute() answers with the raw output and
        // judges the run by its exit code.
        command.readsStdout = true;
    } else {
        return std::nullopt;
    }
    return command;
}

TestRunnerTool::ReportPlace TestRunnerTool::newReportPlace()
{
    // The run's private folder (its TMPDIR): nobody else can plant or read the report, and a confined
    // runner may write it. Removed after the run, or at the next start should the application die.
    ReportPlace place;
    place.folder = RunTempFolder::create();
    // execute() looks for "korvane-tests-" to leave the report path out of its header, so the text
    // must be changed in both places together.
    place.base = place.folder->path() + QStringLiteral("/korvane-tests-") + microsecondsNow();
    return place;
}

QCoro::Task<QString> TestRunnerTool::permissionDetail(ToolArgs arguments) const
{
    const auto framework = co_await chooseFramework(arguments);
    if (!framework)
        co_return QStringLiteral("run_tests (no runner detected)");
    ReportPlace place = newReportPlace();
    const auto command = plan(*framework, arguments, place.base);
    if (!command)
        co_return QStringLiteral("run_tests (no runner detected)");
    // Stored only once planning has succeeded. The list lets several sheets with equal arguments
    // wait at the same time, each with its own folder.
    m_shownPlaces[QByteArray::fromStdString(arguments.dump())].append(std::move(place));
    // For display only: the parts are joined with spaces and not quoted, while the run passes the
    // arguments as a list.
    co_return (QStringList{command->executable} + command->arguments).join(QLatin1Char(' '));
}

// The answer is a success only when the run was neither stopped nor timed out, exited with 0 and
// reported no failed test. Every other outcome is an error result, with the process data attached
// once the process has run.
QCoro::Task<ToolResult> TestRunnerTool::execute(ToolArgs arguments, ToolContext context)
{
    const std::optional<QString> framework = co_await chooseFramework(arguments);
    if (!framework)
        co_return ToolResult::error(kNoRunner);

    // The place the permission sheet named, when one was shown for these arguments.
    ReportPlace place;
    // Must be built exactly as in permissionDetail(), or the shown place is not found and the run
    // gets a new folder.
    const QByteArray key = QByteArray::fromStdString(arguments.dump());
    if (const auto shown = m_shownPlaces.find(key); shown != m_shownPlaces.end()) {
        // The list has at least one place here, because an entry is created together with an
        // append and erased with its last place. If two sheets stored A and then B, the first run
        // takes A and the second B.
        place = shown->takeFirst();
        if (shown->isEmpty())
            m_shownPlaces.erase(shown);
    } else {
        place = newReportPlace();
    }
    const std::shared_ptr<RunTempFolder> reportDir = place.folder;
    std::optional<TestCommand> command;
    try {
        command = plan(*framework, arguments, place.base);
    } catch (const TestFilterRefused &refused) {
        co_return ToolResult::error(QString::fromUtf8(refused.what()));
    }
    // A framework was chosen but has no plan: "custom" with a blank command, or a name that plan()
    // does not know.
    if (!command)
        co_return ToolResult::error(QStringLiteral("Framework ") + quoted(*framework)
                                    + QStringLiteral(" needs a custom command in Settings \u2192 Tools."));

    // Checked before the start, so a missing install is answered with the step that mends it.
    // Flutter, pytest and custom commands have no such check; a failed start of theirs shows in
    // the exit code or output below.
    if (*framework == u"pest" || *framework == u"phpunit") {
        if (!QFileInfo(command->executable).isFile())
            co_return ToolResult::error(QDir(m_projectRoot).relativeFilePath(command->executable)
                                        + QStringLiteral(" is missing; run composer install first."));
    } else if (*framework == u"jest" || *framework == u"vitest") {
        const QString runner = QStringLiteral("node_modules/.bin/") + *framework;
        if (!QFileInfo(QDir(m_projectRoot).filePath(runner)).exists())
            co_return ToolResult::error(runner + QStringLiteral(" is missing; run npm install first."));
    }

    RunProcessOptions options;
    options.cwd = m_projectRoot;
    options.timeout = m_timeout;
    options.cancel = context.cancel;
    options.confinement = confinementFor(context, m_projectRoot);
    if (options.confinement && *framework == u"pytest")
        options.confinement->alsoWritable << pytestCacheDir(); // --lf reads what the last run recorded there
    options.tempFolder = reportDir->path();
    const ProcessOutput run = co_await runProcess(command->executable, command->arguments, options);
    const ToolMeta meta = run.meta();

    // Read and removed also after a time-out or a stop.
    const auto readReport = [reportPath = command->reportPath, readsStdout = command->readsStdout,
                             parser = command->parser, output = run.stdout, reportDir]() -> ReadReport {
        // The captured reportDir is not used in here; it keeps the folder object alive while the
        // report is being read.
        ReadReport read;
        // A runner that died early may have written no file. Text and summary then stay empty, and
        // the raw output becomes the answer.
        if (reportPath && QFileInfo::exists(*reportPath)) {
            QFile file(*reportPath);
            if (file.open(QIODevice::ReadOnly))
                read.text = QString::fromUtf8(file.readAll());
            // remove() closes the file before deleting it, so it has to follow the read.
            file.remove();
        } else if (readsStdout) {
            read.text = output;
        }
        // The parser is empty for custom commands, and calling an empty std::function throws.
        if (parser && read.text)
            read.summary = parser(*read.text);
        return read;
    };
    const ReadReport report = co_await runOffThread(readReport);
    const QString cleaned = OutputTrimmer::clean(run.combined());

    // Keeps the part after the last slash: /work/app/vendor/bin/pest becomes "pest", and "npx"
    // stays as it is.
    QStringList shown{command->executable.section(QLatin1Char('/'), -1)};
    for (const QString &argument : command->arguments) {
        // Drops the whole argument that holds the temporary report path, such as --outputFile=...
        // for Jest.
        if (!argument.contains(QLatin1String("korvane-tests-")))
            shown << argument;
    }
    const QString header = QStringLiteral("Framework: ") + *framework + QStringLiteral(" \u00b7 ")
        + shown.join(QLatin1Char(' '));

    // Handled before the summary is looked at, because the report of a run cut short may cover
    // only part of the suite.
    if (run.timedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count();
        co_return ToolResult::error(header + QStringLiteral("\nTIMEOUT after %1s.\n").arg(seconds) + cleaned, meta);
    }
    if (run.cancelled)
        co_return ToolResult::error(header + QStringLiteral("\nCancelled by the user."), meta);

    ToolResult result;
    result.meta = meta;
    if (!report.summary) {
        // 127 is the shell's code for a command that was not found. The text is checked too, for a
        // failed start that carries another code.
        const bool notStarted = run.exitCode == 127 || cleaned.contains(QLatin1String("Could not start"));
        result.content = header + QStringLiteral("\nExit code %1. ").arg(run.exitCode)
            + (notStarted ? QStringLiteral("The runner could not be started.")
                          : QStringLiteral("Could not parse the runner output, so here is the raw output."))
            + QLatin1Char('\n') + cleaned;
        // Raw output with exit code 0 is a normal answer; a custom command that passes ends here.
        if (run.exitCode != 0)
            co_return ToolResult::error(result.content, meta);
        co_return result;
    }

    const TestSummary &summary = *report.summary;
    // Runners colour their failure texts when the environment asks for it (FORCE_COLOR).
    QString text = OutputTrimmer::stripEscapes(summary.render());
    if (command->note)
        text += QStringLiteral("\n\nNote: ") + *command->note;
    const bool counted = summary.passed + summary.failed + summary.skipped > 0;
    // The report was readable but holds no tests, as with a filter that fits nothing. pytest exits
    // with 5 in that case, so the answer becomes an error below; a runner that exits with 0 gives
    // a plain result with the same text.
    if (!counted) {
        text += QStringLiteral("\n\nNo tests matched. Exit code %1.").arg(run.exitCode);
        if (!cleaned.isEmpty())
            text += QLatin1Char('\n') + firstLines(cleaned, 20);
    } else if (summary.failed == 0 && run.exitCode != 0) {
        // Every test passed, yet the runner reports a failure (a crash at teardown, a coverage threshold).
        text += QStringLiteral("\n\nExit code %1.").arg(run.exitCode);
        if (!cleaned.isEmpty())
            text += QLatin1Char('\n') + firstLines(cleaned, 20);
    }
    // Either sign is enough: listed failures count even with exit code 0, and a bad exit code
    // counts even when no test failed.
    if (summary.failed > 0 || run.exitCode != 0)
        co_return ToolResult::error(text, meta);
    result.content = text;
    co_return result;
}

} // namespace kv
