#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>

#include <optional>

namespace kv {

// One failed test as its runner's report gives it.
struct KV_APP_EXPORT TestFailureInfo {
    QString name;
    std::optional<QString> location; // file, with ":" and the line when known
    QString message;                 // the short failure text
    QString detail;                  // assertion detail, stack trace

    bool operator==(const TestFailureInfo &) const = default;
};

// What a test run came to: the counts, its duration and every failure in report order.
struct KV_APP_EXPORT TestSummary {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    std::optional<qint64> duration; // milliseconds
    QList<TestFailureInfo> failures;

    // "PASS p / FAIL f / SKIP s", then " in 1.2s" when the duration is known.
    [[nodiscard]] QString summaryLine() const;
    // The summary line, then one block per failure with at most 15 detail lines.
    [[nodiscard]] QString render() const;

    bool operator==(const TestSummary &) const = default;
};

} // namespace kv
