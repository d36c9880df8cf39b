/*
 * Inspects written documents with outside programs, so a test does not rely on the code that wrote
 * them. Both public functions find their tool, run it through one blocking helper and turn its
 * standard output into Qt values. Trouble on the way is reported as a failure of the running test,
 * and the caller gets an empty result.
 */
#include "office_readback.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace kv::test {

namespace {

// code stays -1 when the program did not start, ran out of time or crashed, so a check for 0
// covers those cases too.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Run result;
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
        // Here err holds Qt's description of the problem instead of the program's own error
        // output.
        result.err = process.errorString().toUtf8();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Debian installs python3-docx and python3-openpyxl for its own interpreter, which a user's python3 may shadow.
QString pythonWith(const QString &module)
{
    QStringList candidates;
    for (const QString &found : {QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")}),
                                 QStandardPaths::findExecutable(QStringLiteral("python3"))}) {
        // Both searches may find the same file, which is then probed once.
        if (!found.isEmpty() && !candidates.contains(found))
            candidates << found;
    }
    for (const QString &python : candidates) {
        // Importing the module is the probe: Python exits with a non-zero code when the import
        // fails.
        if (run(python, {QStringLiteral("-c"), QStringLiteral("import ") + module}).code == 0)
            return python;
    }
    return {};
}

} // namespace

QStringList unzipListing(const QString &path)
{
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) {
        // qFail only records the failure and does not leave the function, so each such call needs
        // its own return.
        QTest::qFail("unzip is not installed", __FILE__, __LINE__);
        return {};
    }
    const Run listing = run(unzip, {QStringLiteral("-l"), path});
    if (listing.code != 0) {
        QTest::qFail(("unzip -l failed: " + listing.err).constData(), __FILE__, __LINE__);
        return {};
    }
    // Rows look like "      123  2026-01-01 10:00   name"; the header and footer rows have no date.
    static const QRegularExpression row(QStringLiteral(R"(^\s*\d+\s+\S+\s+\d\d:\d\d\s+(.+)$)"));
    QStringList names;
    for (const QString &line : QString::fromUtf8(listing.out).split(u'\n')) {
        const auto match = row.match(line);
        // The capture runs to the end of the line, so a name with spaces such as "a b.xml" stays
        // whole.
        if (match.hasMatch())
            names << match.captured(1).trimmed();
    }
    return names;
}

QJsonValue runPythonReader(const QString &module, const QString &script, const QString &path)
{
    const QString python = pythonWith(module);
    if (python.isEmpty()) {
        QTest::qFail(qPrintable(QStringLiteral("no python3 can import ") + module), __FILE__, __LINE__);
        return {};
    }
    const Run result = run(python, {QStringLiteral("-c"), script, path});
    if (result.code != 0) {
        QTest::qFail(("the reader failed: " + result.err).constData(), __FILE__, __LINE__);
        return {};
    }
    QJsonParseError error;
    // The brackets let a script print a bare value, since a JSON document here needs an array or
    // object on top: 42 becomes [42], and element 0 is 42.
    const QJsonDocument document = QJsonDocument::fromJson("[" + result.out + "]", &error);
    if (error.error != QJsonParseError::NoError) {
        QTest::qFail(("the reader printed no JSON: " + result.out).constData(), __FILE__, __LINE__);
        return {};
    }
    return document.array().at(0);
}

} // namespace kv::test
