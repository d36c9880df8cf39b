#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct zip;

namespace kv {

// A ZIP archive read from memory (libzip). Entry reads throw std::runtime_error on a broken entry.
class KV_APP_EXPORT ZipArchive {
public:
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
    struct Closer {
        void operator()(zip *archive) const;
    };
    ZipArchive(std::shared_ptr<const QByteArray> bytes, zip *archive);

    std::shared_ptr<const QByteArray> m_bytes; // libzip reads from this buffer without copying it
    std::unique_ptr<zip, Closer> m_archive;
};

} // namespace kv
