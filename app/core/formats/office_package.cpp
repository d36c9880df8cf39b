#include "core/formats/office_package.h"

#include <zip.h>

#include <stdexcept>
#include <string>

namespace kv {

namespace {

bool allowedInXml(char16_t c)
{
    if (c < 0x20)
        return c == u'\t' || c == u'\n' || c == u'\r';
    return c != 0xFFFE && c != 0xFFFF;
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

} // namespace

QString xmlCharactersOnly(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
                out += c;
                out += text.at(++i);
            }
        } else if (!c.isLowSurrogate() && allowedInXml(c.unicode())) {
            out += c;
        }
    }
    return out;
}

QString escapeXml(const QString &text)
{
    QString out = xmlCharactersOnly(text);
    out.replace(u'&', QLatin1String("&amp;"))
        .replace(u'<', QLatin1String("&lt;"))
        .replace(u'>', QLatin1String("&gt;"))
        .replace(u'"', QLatin1String("&quot;"));
    return out;
}

PackageEntry packageFile(const QString &name, const QString &text)
{
    return {name, text.toUtf8()};
}

QByteArray zipPackage(const QList<PackageEntry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    SourceGuard buffer{zip_source_buffer_create(nullptr, 0, 0, &error)};
    if (!buffer.source) {
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(message);
    }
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
            const std::string message = zip_strerror(archive);
            zip_discard(archive);
            fail(message);
        }
        const QByteArray name = entry.name.toUtf8();
        if (zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8) < 0) {
            const std::string message = zip_strerror(archive);
            zip_source_free(data);
            zip_discard(archive);
            fail(message);
        }
    }
    if (zip_close(archive) < 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        fail(message);
    }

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

} // namespace kv
