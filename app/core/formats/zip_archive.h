#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kv {

class ZipReader;

// An entry, or the archive as a whole, inflated past its limit (a decompression bomb or no real document).
class KV_APP_EXPORT ZipLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A ZIP archive read from memory (libzip, in a module the first open loads: see zip_module.h). Entry reads
// throw std::runtime_error on a broken entry and ZipLimitError once an entry, or all reads of this archive
// together, inflate past the limits.
class KV_APP_EXPORT ZipArchive {
public:
    // Far above any real office document's parts, far below what a few compressed kilobytes can claim.
    static constexpr qint64 kMaxEntryBytes = 64LL * 1024 * 1024;
    static constexpr qint64 kMaxTotalBytes = 256LL * 1024 * 1024;

    // No value when the bytes are not a readable ZIP archive.
    [[nodiscard]] static std::optional<ZipArchive> open(QByteArray bytes);

    ZipArchive(ZipArchive &&) noexcept;
    ZipArchive &operator=(ZipArchive &&) noexcept;
    ~ZipArchive();

    [[nodiscard]] QStringList entryNames() const;
    [[nodiscard]] bool contains(const QString &name) const;
    // The entry's uncompressed bytes; no value when there is no such entry.
    [[nodiscard]] std::optional<QByteArray> read(const QString &name) const;

private:
    ZipArchive(std::shared_ptr<const QByteArray> bytes, std::unique_ptr<ZipReader> archive);

    std::shared_ptr<const QByteArray> m_bytes; // libzip reads from this buffer without copying it
    std::unique_ptr<ZipReader> m_archive;
    mutable qint64 m_inflated = 0; // by every read so far
};

} // namespace kv
