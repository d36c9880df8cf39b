#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kv::test {

// A ZIP archive (deflated entries, in the given order) built in memory, for document fixtures.
QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries);

// An entry that inflates to `inflated` bytes: `prefix`, then blanks.
struct BombEntry {
    QString name;
    qint64 inflated = 0;
    QByteArray prefix;
};

// Deflated entries made without holding their bytes in memory (a decompression bomb: 256 MiB of
// blanks pack into about 255 KB).
QByteArray makeZipBomb(const QList<BombEntry> &entries);

// A gzip body inflating to `mebibytes` MiB of "a", built from one fully flushed deflate block
// repeated (2 GiB take about 2 MB).
QByteArray gzipBomb(int mebibytes);

} // namespace kv::test
