#pragma once
#include "core/formats/office_package.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// libzip, with the cryptography and compression libraries it brings, is only needed when an office
// document is read or written, so the code using it lives in a module (see core/platform/module_loader.h)
// loaded by the first ZipArchive::open or zipPackage. Both run on worker threads.

// An archive open in the module.
class ZipReader {
public:
    virtual ~ZipReader() = default;
    [[nodiscard]] virtual QStringList entryNames() const = 0;
    [[nodiscard]] virtual bool contains(const QString &name) const = 0;
    // As ZipArchive::read. `inflated` holds what earlier reads of this archive inflated; this read adds to it.
    [[nodiscard]] virtual std::optional<QByteArray> read(const QString &name, qint64 &inflated) const = 0;
};

// What the module's entry point returns.
struct ZipFunctions {
    // The archive in `bytes`, which must outlive it; null when they are not a readable ZIP archive.
    ZipReader *(*open)(const QByteArray &bytes);
    // As zipPackage, with libzip's words in the std::runtime_error it throws.
    QByteArray (*package)(const QList<PackageEntry> &entries);
};
using ZipFunctionsGet = const ZipFunctions *();
inline constexpr char kZipModule[] = "korvane-zip";
inline constexpr char kZipEntry[] = "kv_zip_functions";

// The module's functions, loading it on the first call; null, with the loader's words in `error`, when it
// cannot be loaded. Blocks on disk the first time.
[[nodiscard]] const ZipFunctions *zipFunctions(QString *error);

} // namespace kv
