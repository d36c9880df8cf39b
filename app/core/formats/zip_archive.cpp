#include "core/formats/zip_archive.h"

#include <zip.h>

#include <stdexcept>

namespace kv {

namespace {

ZipLimitError tooLarge(const QByteArray &name, bool entry)
{
    return ZipLimitError(entry ? name.toStdString() + " in the archive inflates to more than 64 MB"
                               : "the archive inflates to more than 256 MB (at " + name.toStdString() + ")");
}

} // namespace

void ZipArchive::Closer::operator()(zip *archive) const
{
    zip_discard(archive);
}

ZipArchive::ZipArchive(std::shared_ptr<const QByteArray> bytes, zip *archive)
    : m_bytes(std::move(bytes)), m_archive(archive)
{
}

ZipArchive::ZipArchive(ZipArchive &&) noexcept = default;
ZipArchive &ZipArchive::operator=(ZipArchive &&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(QByteArray bytes)
{
    auto held = std::make_shared<const QByteArray>(std::move(bytes));
    if (held->isEmpty())
        return std::nullopt;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(held->constData(), zip_uint64_t(held->size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return std::nullopt;
    }
    zip *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return std::nullopt;
    }
    return ZipArchive(std::move(held), archive);
}

QStringList ZipArchive::entryNames() const
{
    QStringList names;
    const zip_int64_t count = zip_get_num_entries(m_archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char *name = zip_get_name(m_archive.get(), zip_uint64_t(i), 0))
            names.append(QString::fromUtf8(name));
    }
    return names;
}

bool ZipArchive::contains(const QString &name) const
{
    return zip_name_locate(m_archive.get(), name.toUtf8().constData(), 0) >= 0;
}

std::optional<QByteArray> ZipArchive::read(const QString &name) const
{
    const QByteArray utf8Name = name.toUtf8();
    const zip_int64_t index = zip_name_locate(m_archive.get(), utf8Name.constData(), 0);
    if (index < 0)
        return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_archive.get(), zip_uint64_t(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        if (stat.size > zip_uint64_t(kMaxEntryBytes) || m_inflated + qint64(stat.size) > kMaxTotalBytes)
            throw tooLarge(utf8Name, stat.size > zip_uint64_t(kMaxEntryBytes));
    }
    zip_file_t *file = zip_fopen_index(m_archive.get(), zip_uint64_t(index), 0);
    if (!file)
        throw std::runtime_error("cannot open " + utf8Name.toStdString() + " in the archive: "
                                 + zip_strerror(m_archive.get()));
    // Read in pieces and count what really inflates: the size the archive declares may lie.
    QByteArray out;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            const std::string message = zip_file_strerror(file);
            zip_fclose(file);
            throw std::runtime_error("cannot read " + utf8Name.toStdString() + " in the archive: " + message);
        }
        if (n == 0)
            break;
        if (out.size() + n > kMaxEntryBytes || m_inflated + n > kMaxTotalBytes) {
            zip_fclose(file);
            throw tooLarge(utf8Name, out.size() + n > kMaxEntryBytes);
        }
        m_inflated += n;
        out.append(buffer, qsizetype(n));
    }
    zip_fclose(file);
    return out;
}

} // namespace kv
