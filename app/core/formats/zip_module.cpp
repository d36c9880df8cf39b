// The ZIP module: everything that calls libzip (see zip_module.h).
#include "core/formats/zip_archive.h"
#include "core/formats/zip_module.h"
#include "kv_export.h"

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

// The sizes in these messages are written out by hand and must follow the ZipArchive constants.
// `entry` tells which of the two limits was passed.
ZipLimitError tooLarge(const QByteArray &name, bool entry)
{
    return ZipLimitError(entry ? name.toStdString() + " in the archive inflates to more than 64 MB"
                               : "the archive inflates to more than 256 MB (at " + name.toStdString() + ")");
}

constexpr qint64 kMaxEntryBytes = ZipArchive::kMaxEntryBytes;
constexpr qint64 kMaxTotalBytes = ZipArchive::kMaxTotalBytes;

// Owns the libzip handle but not the bytes below it. Copying is disabled because two readers would
// discard the same handle.
class LibzipReader final : public ZipReader {
public:
    explicit LibzipReader(zip *archive) : m_archive(archive) {}
    ~LibzipReader() override { zip_discard(m_archive); }
    LibzipReader(const LibzipReader &) = delete;
    LibzipReader &operator=(const LibzipReader &) = delete;

    QStringList entryNames() const override
    {
        QStringList names;
        const zip_int64_t count = zip_get_num_entries(m_archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            // An entry whose name cannot be read is skipped, so the list may be shorter than the
            // entry count.
            if (const char *name = zip_get_name(m_archive, zip_uint64_t(i), 0))
                names.append(QString::fromUtf8(name));
        }
        return names;
    }

    bool contains(const QString &name) const override
    {
        // Without flags the lookup is case-sensitive and compares the full path. A missing name
        // gives -1.
        return zip_name_locate(m_archive, name.toUtf8().constData(), 0) >= 0;
    }

    std::optional<QByteArray> read(const QString &name, qint64 &inflated) const override
    {
        const QByteArray utf8Name = name.toUtf8();
        const zip_int64_t index = zip_name_locate(m_archive, utf8Name.constData(), 0);
        if (index < 0)
            return std::nullopt;
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Refuses an entry by its declared size before any inflating. When no size is known, the
        // loop below still enforces both limits.
        if (zip_stat_index(m_archive, zip_uint64_t(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
            // The entry limit is tested first, so the cast and the sum only see sizes of at most
            // 64 MB and cannot overflow.
            if (stat.size > zip_uint64_t(kMaxEntryBytes) || inflated + qint64(stat.size) > kMaxTotalBytes)
                throw tooLarge(utf8Name, stat.size > zip_uint64_t(kMaxEntryBytes));
        }
        zip_file_t *file = zip_fopen_index(m_archive, zip_uint64_t(index), 0);
        if (!file)
            throw std::runtime_error("cannot open " + utf8Name.toStdString() + " in the archive: "
                                     + zip_strerror(m_archive));
        // Read in pieces and count what really inflates: the size the archive declares may lie.
        QByteArray out;
        char buffer[65536];
        for (;;) {
            const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
            if (n < 0) {
                // The message belongs to the file handle, so it is copied before the handle is
                // closed.
                const std::string message = zip_file_strerror(file);
                zip_fclose(file);
                throw std::runtime_error("cannot read " + utf8Name.toStdString() + " in the archive: " + message);
            }
            if (n == 0)
                break;
            // Tested before the piece is appended, so `out` never grows past the limit. With 250
            // MB already inflated, a 10 MB entry fails on the total although it is small enough by
            // itself.
            if (out.size() + n > kMaxEntryBytes || inflated + n > kMaxTotalBytes) {
                zip_fclose(file);
                throw tooLarge(utf8Name, out.size() + n > kMaxEntryBytes);
            }
            // Counted piece by piece, so a read that fails halfway still uses up the total, and so
            // does reading the same entry again.
            inflated += n;
            out.append(buffer, qsizetype(n));
        }
        zip_fclose(file);
        return out;
    }

private:
    zip *m_archive;
};

ZipReader *openArchive(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the data, which remains the caller's.
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        // libzip takes over the source only when opening succeeds; after a failure it must be
        // freed here.
        zip_source_free(source);
        return nullptr;
    }
    // Ownership passes to the caller, which has to delete the reader.
    return new LibzipReader(archive);
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("Could not write the ZIP package: " + what);
}

// Owns an archive source until libzip takes it over.
struct SourceGuard {
    zip_source_t *source;
    ~SourceGuard()
    {
        if (source)
            zip_source_free(source);
    }
};

// Writes the archive into a growing memory source, closes it, then reads that source back. Every
// failure ends in fail, which throws, so handles not covered by the guard are released before each
// call to it.
QByteArray package(const QList<PackageEntry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    // Starts with no data; libzip fills it when the archive is closed.
    SourceGuard buffer{zip_source_buffer_create(nullptr, 0, 0, &error)};
    if (!buffer.source) {
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(message);
    }
    // ZIP_TRUNCATE starts a new archive instead of parsing the empty buffer as an existing one.
    zip_t *archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &error);
    if (!archive) {
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(message);
    }
    zip_error_fini(&error);
    // The archive would free the buffer source on close; keep it to read the result back.
    zip_source_keep(buffer.source);

    for (const PackageEntry &entry : entries) {
        // Entry data is read at zip_close, so it points into `entries`, which outlives the archive.
        zip_source_t *data = zip_source_buffer(archive, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
        if (!data) {
            // The text belongs to the archive, so it is copied before zip_discard destroys it.
            const std::string message = zip_strerror(archive);
            zip_discard(archive);
            fail(message);
        }
        const QByteArray name = entry.name.toUtf8();
        if (zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8) < 0) {
            const std::string message = zip_strerror(archive);
            // Once added, the data source belongs to the archive; only after a failed add is it
            // still ours to free.
            zip_source_free(data);
            zip_discard(archive);
            fail(message);
        }
    }
    // The entries are compressed and written here. A failed close leaves the archive open, so it
    // still has to be discarded.
    if (zip_close(archive) < 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        fail(message);
    }

    // The archive is gone by now; the source lives on through the extra reference, which the guard
    // gives up on return or throw.
    if (zip_source_open(buffer.source) < 0)
        fail(zip_error_strerror(zip_source_error(buffer.source)));
    QByteArray out;
    char chunk[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_source_read(buffer.source, chunk, sizeof chunk);
        if (n < 0) {
            const std::string message = zip_error_strerror(zip_source_error(buffer.source));
            zip_source_close(buffer.source);
            fail(message);
        }
        if (n == 0)
            break;
        out.append(chunk, qsizetype(n));
    }
    zip_source_close(buffer.source);
    return out;
}

// The order follows the members of ZipFunctions. The table is a constant of the module, so its
// address holds while the module stays loaded.
constexpr ZipFunctions kFunctions{&openArchive, &package};

} // namespace

} // namespace kv

// The module's entry point (ZipFunctionsGet).
extern "C" KV_APP_EXPORT const kv::ZipFunctions *kv_zip_functions()
{
    return &kv::kFunctions;
}
