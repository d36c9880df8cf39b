#pragma once
#include "kv_export.h"
#include "tools/test_runner/test_summary.h"
#include "tools/tool.h"

#include <QHash>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kv {

class RunTempFolder;

// The per-project settings of the test runner.
struct KV_APP_EXPORT TestRunnerKeys {
    [[nodiscard]] static QString framework(const QString &projectRoot); // "tests.framework.<root>"
    [[nodiscard]] static QString command(const QString &projectRoot);   // "tests.command.<root>"
};

// One planned runner invocation.
struct KV_APP_EXPORT TestCommand {
    using Parser = std::function<std::optional<TestSummary>(const QString &)>;

    QString executable;
    QStringList arguments;
    std::optional<QString> reportPath; // the report file the runner is told to write
    Parser parser;                     // none: the raw output is the answer
    bool readsStdout = false;          // the report is the runner's standard output
    std::optional<QString> note;       // appended to the answer
};

// A filter the runner must not see (an option, or a path out of the project).
class KV_APP_EXPORT TestFilterRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// run_tests: runs the project's tests (or a subset) with the detected or configured runner and answers
// a pass/fail summary with the failures in detail, read from the runner's machine-readable report.
class KV_APP_EXPORT TestRunnerTool : public Tool {
public:
    TestRunnerTool(QString projectRoot, std::optional<QString> customCommand, std::optional<QString> framework,
                   std::chrono::milliseconds timeout = std::chrono::seconds(300));

    // The runner the project's files point to: pest, phpunit, flutter, vitest, jest, pytest, or none.
    // Unreadable project files fail it.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> detect(QString projectRoot);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
    [[nodiscard]] std::chrono::milliseconds timeout() const override;
    using Tool::timeout;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] bool startsConfinedPrograms(const ToolArgs &arguments) const override;

    // The framework a call runs with, or none when nothing applies.
    [[nodiscard]] QCoro::Task<std::optional<QString>> chooseFramework(ToolArgs arguments) const;
    // The command for that framework; none when it has no plan. reportBase is the report path without
    // its extension. Throws TestFilterRefused.
    [[nodiscard]] std::optional<TestCommand> plan(const QString &framework, const ToolArgs &arguments,
                                                  const QString &reportBase) const;
    // Where pytest keeps its last-failed record for this project: outside the project folder.
    [[nodiscard]] QString pytestCacheDir() const;

private:
    [[nodiscard]] std::optional<QString> filterArgument(const ToolArgs &arguments) const;

    // Where a run writes its report: its private folder and the report path without extension.
    struct ReportPlace {
        std::shared_ptr<RunTempFolder> folder;
        QString base;
    };
    [[nodiscard]] static ReportPlace newReportPlace();

    QString m_projectRoot;
    std::optional<QString> m_customCommand;
    std::optional<QString> m_framework;
    std::chrono::milliseconds m_timeout;
    // Places named on permission sheets, per call arguments, oldest first: the run that follows uses
    // the one its sheet showed.
    mutable QHash<QByteArray, QList<ReportPlace>> m_shownPlaces;
};

} // namespace kv
