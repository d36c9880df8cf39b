/*
 * Reaches the ZIP code through a function table from a module loaded on demand. zipFunctions loads
 * the module and remembers the table, ZipArchive::open uses it to create a reader over the bytes,
 * and the remaining methods forward to that reader.
 */
#include "core/formats/zip_archive.h"
#include "core/formats/zip_module.h"
#include "core/platform/module_loader.h"

#include <QtGlobal>

#include <atomic>

namespace kv {

const ZipFunctions *zipFunctions(QString *error)
{
    static std::atomic<const ZipFunctions *> loaded{nullptr};
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // table behind it.
    if (const ZipFunctions *functions = loaded.load(std::memory_order_acquire))
        return functions;
    const ModuleEntry entry = loadModuleEntry(kZipModule, kZipEntry);
    // A failure is not remembered: the next call tries to load again.
    if (!entry.address) {
        *error = QStringLiteral("the ZIP library could not be loaded: ") + entry.error;
        return nullptr;
    }
    const ZipFunctions *functions = reinterpret_cast<ZipFunctionsGet *>(entry.address)();
    loaded.store(functions, std::memory_order_release);
    return functions;
}

ZipArchive::ZipArchive(std::shared_ptr<const QByteArray> bytes, std::unique_ptr<ZipReader> archive)
    : m_bytes(std::move(bytes)), m_archive(std::move(archive))
{
}

ZipArchive::ZipArchive(ZipArchive &&) noexcept = default;
ZipArchive &ZipArchive::operator=(ZipArchive &&) noexcept = default;
// Members are destroyed in reverse order, so the reader goes before the bytes it reads from.
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(QByteArray bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    QString error;
    const ZipFunctions *zip = zipFunctions(&error);
    if (!zip) {
        // The document then reads as no archive at all.
        qWarning("%s", qPrintable(error));
        return std::nullopt;
    }
    // On the heap the byte array keeps its address when the ZipArchive is moved.
    auto held = std::make_shared<const QByteArray>(std::move(bytes));
    std::unique_ptr<ZipReader> archive(zip->open(*held));
    if (!archive)
        return std::nullopt;
    return ZipArchive(std::move(held), std::move(archive));
}

QStringList ZipArchive::entryNames() const
{
    return m_archive->entryNames();
}

bool ZipArchive::contains(const QString &name) const
{
    return m_archive->contains(name);
}

std::optional<QByteArray> ZipArchive::read(const QString &name) const
{
    return m_archive->read(name, m_inflated);
}

} // namespace kv
