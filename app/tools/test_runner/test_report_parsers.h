#pragma once
#include "kv_export.h"
#include "tools/test_runner/test_summary.h"

#include <QString>

#include <optional>

namespace kv {

// Reads the machine-readable reports of test runners. A report that cannot be read gives no summary.
class KV_APP_EXPORT TestReportParsers {
public:
    // JUnit XML (Pest, PHPUnit, pytest), read as a stream.
    [[nodiscard]] static std::optional<TestSummary> junit(const QString &text);
    // Jest's JSON report, also Vitest's: from the first "{" to the end of the text.
    [[nodiscard]] static std::optional<TestSummary> jestJson(const QString &text);
    // The event lines of flutter test --machine.
    [[nodiscard]] static std::optional<TestSummary> flutterMachine(const QString &text);
};

} // namespace kv
