#include "zip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace kv::test {

QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target)
        throw std::runtime_error("zip source");
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip open");
    for (const auto &[name, data] : entries) {
        // libzip copies nothing here, so the data must live until zip_close: entries is held by the caller.
        zip_source_t *src = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        if (!src || zip_file_add(archive, name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip add");
    }
    if (zip_close(archive) < 0)
        throw std::runtime_error("zip close");

    QByteArray out;
    zip_stat_t st;
    zip_source_stat(target, &st);
    if (zip_source_open(target) == 0) {
        out.resize(qsizetype(st.size));
        zip_source_read(target, out.data(), st.size);
        zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

} // namespace kv::test
