#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kv::test {

// A ZIP archive (deflated entries, in the given order) built in memory, for document fixtures.
QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries);

} // namespace kv::test
