/*
 * Renders the counts and failures of a test run as plain text: a first line with the totals, then
 * a block for each failure with its name, location, message and shortened detail.
 */
#include "tools/test_runner/test_summary.h"

#include <QStringList>

namespace kv {

namespace {

constexpr int kDetailLines = 15;

} // namespace

QString TestSummary::summaryLine() const
{
    QString line = QStringLiteral("PASS %1 / FAIL %2 / SKIP %3").arg(passed).arg(failed).arg(skipped);
    // The duration is held in milliseconds and shown in seconds with one decimal: 12340 gives " in
    // 12.3s".
    if (duration)
        line += QStringLiteral(" in ") + QString::number(double(*duration) / 1000.0, 'f', 1) + QLatin1Char('s');
    return line;
}

QString TestSummary::render() const
{
    QString text = summaryLine();
    for (const TestFailureInfo &failure : failures) {
        text += QStringLiteral("\n\nFAIL ") + failure.name;
        if (failure.location && !failure.location->isEmpty())
            text += QStringLiteral("  (") + *failure.location + QLatin1Char(')');
        const QString message = failure.message.trimmed();
        if (!message.isEmpty()) {
            QString indented = message;
            indented.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
            text += QStringLiteral("\n  ") + indented;
        }
        // Blank lines are dropped before the cut, so the limit counts lines with text: a detail of
        // 20 such lines shows 15 and then says that 5 more follow.
        QStringList lines;
        for (const QString &line : failure.detail.trimmed().split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                lines << line;
        }
        if (lines.isEmpty())
            continue;
        text += QStringLiteral("\n  ") + lines.mid(0, kDetailLines).join(QStringLiteral("\n  "));
        if (lines.size() > kDetailLines)
            text += QStringLiteral("\n  [\u2026 %1 more lines \u2026]").arg(lines.size() - kDetailLines);
    }
    return text;
}

} // namespace kv
