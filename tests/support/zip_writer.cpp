/*
 * Builds zip and gzip data in memory, including archives that unpack to far more than they occupy.
 * Both zip functions add their entries to a Writing and then call close(), and only there does
 * libzip pull the entry data and compress it, so every source must live until then. The gzip
 * function compresses one mebibyte once and repeats the result.
 */
#include "zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kv::test {

namespace {

// Gives up the reference that Writing kept on the buffer, so target must not be used afterwards.
QByteArray readBack(zip_source_t *target)
{
    QByteArray out;
    zip_stat_t st;
    zip_source_stat(target, &st);
    if (zip_source_open(target) == 0) {
        out.resize(qsizetype(st.size));
        zip_source_read(target, out.data(), st.size);
        zip_source_close(target);
    }
    zip_source_free(target);
    return out;
}

// An entry produced on demand: prefix first, then spaces up to size, with at as the read position.
// Prefix ab and size 5 give ab and three spaces; a prefix longer than size is cut off.
struct Filler {
    QByteArray prefix;
    qint64 size = 0;
    qint64 at = 0;
};

// An archive written into memory: its entries are added to archive, then close() gives its bytes.
struct Writing {
    zip_error_t error;
    zip_source_t *target = nullptr;
    zip_t *archive = nullptr;

    Writing()
    {
        zip_error_init(&error);
        target = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (!target)
            throw std::runtime_error("zip source");
        // zip_open_from_source() takes over one reference and zip_close() drops it. This extra one
        // keeps the buffer alive for readBack().
        zip_source_keep(target);
        archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
        if (!archive)
            throw std::runtime_error("zip open");
    }

    QByteArray close()
    {
        if (zip_close(archive) < 0)
            throw std::runtime_error("zip close");
        zip_error_fini(&error);
        return readBack(target);
    }
};

// The libzip callback behind a Filler: data is made up as it is read, so a huge entry never sits
// in memory whole.
zip_int64_t fill(void *state, void *data, zip_uint64_t length, zip_source_cmd_t cmd)
{
    auto *f = static_cast<Filler *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        f->at = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // At the end of the entry this is 0, which libzip takes as end of data.
        const qint64 n = std::min<qint64>(qint64(length), f->size - f->at);
        auto *out = static_cast<char *>(data);
        for (qint64 i = 0; i < n; ++i) {
            const qint64 pos = f->at + i;
            out[i] = pos < f->prefix.size() ? f->prefix[pos] : ' ';
        }
        f->at += n;
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = zip_uint64_t(f->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
        // Nothing to release, as the Filler belongs to the vector in makeZipBomb().
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ERROR, -1);
    case ZIP_SOURCE_ERROR:
        return 0;
    default:
        return -1;
    }
}

} // namespace

QByteArray makeZipBomb(const QList<BombEntry> &entries)
{
    Writing w;
    zip_t *archive = w.archive;
    std::vector<Filler> fillers; // read during zip_close
    // libzip keeps a pointer to each element, so the vector must not reallocate while entries are
    // added.
    fillers.reserve(size_t(entries.size()));
    for (const BombEntry &entry : entries) {
        fillers.push_back(Filler{entry.prefix, entry.inflated, 0});
        zip_source_t *src = zip_source_function(archive, &fill, &fillers.back());
        const zip_int64_t index = src ? zip_file_add(archive, entry.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) < 0)
            throw std::runtime_error("zip add");
    }
    return w.close();
}

QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries)
{
    Writing w;
    zip_t *archive = w.archive;
    for (const auto &[name, data] : entries) {
        // libzip copies nothing here, so the data must live until zip_close: entries is held by the caller.
        zip_source_t *src = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        if (!src || zip_file_add(archive, name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip add");
    }
    return w.close();
}

QByteArray gzipBomb(int mebibytes)
{
    const QByteArray piece(1 << 20, 'a');
    z_stream z{};
    // Negative window bits give raw deflate data, because the gzip header and trailer are written
    // by hand below.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    QByteArray block(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.constData()));
    z.avail_in = uInt(piece.size());
    z.next_out = reinterpret_cast<Bytef *>(block.data());
    z.avail_out = uInt(block.size());
    // A full flush ends on a byte boundary and forgets earlier data, so the block can be repeated
    // without referring to what precedes it.
    deflate(&z, Z_FULL_FLUSH);
    block.resize(block.size() - qsizetype(z.avail_out));
    QByteArray tail(64, '\0');
    z.next_out = reinterpret_cast<Bytef *>(tail.data());
    z.avail_out = uInt(tail.size());
    // No input is left, so this yields just the end of the deflate stream.
    deflate(&z, Z_FINISH);
    tail.resize(tail.size() - qsizetype(z.avail_out));
    deflateEnd(&z);

    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef *>(piece.constData()), uInt(piece.size()));
    uLong crc = crc32(0, nullptr, 0);
    // The length is explicit because the literal contains zero bytes.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (int i = 0; i < mebibytes; ++i) {
        out += block;
        // Extends the checksum by one piece from the two CRCs and the piece's length, without
        // reading the data again.
        crc = crc32_combine(crc, pieceCrc, piece.size());
    }
    out += tail;
    // The gzip size field holds the length modulo 2^32: 3 mebibytes give 3145728, while 4096 wrap
    // to 0.
    const quint32 size = quint32(qint64(mebibytes) << 20);
    // The trailer is the CRC and then the size, each with its lowest byte first.
    for (const quint32 value : {quint32(crc), size}) {
        for (int shift = 0; shift < 32; shift += 8)
            out += char((value >> shift) & 0xff);
    }
    return out;
}

} // namespace kv::test
