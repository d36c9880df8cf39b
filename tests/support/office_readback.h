#pragma once
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kv::test {

// Entry names of a ZIP file in archive order, as `unzip -l` lists them.
QStringList unzipListing(const QString &path);

// Runs a Python 3 script with the file path as sys.argv[1] and answers the JSON it prints. The interpreter is the
// first python3 (the system's one first) that can import `module`; a failing script fails the calling test.
QJsonValue runPythonReader(const QString &module, const QString &script, const QString &path);

} // namespace kv::test
