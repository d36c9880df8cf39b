/*
 * Decides whether a missing service matters and gathers the evidence for the failure message from
 * environment variables and the service's log.
 */
#include "service_required.h"

#include <QFile>

namespace kv::test {

bool inCi()
{
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    // Trimmed and lower-cased first, so " False " also counts as not in CI.
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

QByteArray missingServiceReport(const char *service, const char *why)
{
    QByteArray report = QByteArray(service) + " is missing: " + why;
    const QByteArray root = qgetenv("KV_TEST_ROOT");
    if (root.isEmpty())
        return report + " (not run through scripts/test-env.sh)";
    QFile log(QString::fromLocal8Bit(root) + QStringLiteral("/logs/") + QLatin1String(service) + QStringLiteral(".log"));
    if (!log.open(QIODevice::ReadOnly))
        return report + " (no log)";
    // Trimming keeps trailing blank lines from using up the 40 shown.
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    report += "\n--- " + log.fileName().toLocal8Bit() + " (last lines)\n";
    // A log of 100 lines starts at index 60, a shorter one than 40 at 0.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 40); i < lines.size(); ++i)
        report += lines[i] + '\n';
    return report;
}

} // namespace kv::test
