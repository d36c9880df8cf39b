#include "core/client/sse.h"
#include "core/client/wire_json.h"

#include <QScopeGuard>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kv {

bool SseEvent::isDone(QByteArrayView data)
{
    return data.trimmed() == "[DONE]";
}

void SseDecoder::addBlock(QByteArrayView block, QList<QByteArrayView> &events)
{
    QByteArrayView first;
    QByteArray joined; // only for an event of several data lines
    int lines = 0;
    qsizetype pos = 0;
    while (pos <= block.size()) {
        qsizetype end = block.indexOf('\n', pos);
        if (end < 0)
            end = block.size();
        QByteArrayView line = block.sliced(pos, end - pos);
        pos = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(':'))
            continue;
        const qsizetype colon = line.indexOf(':');
        const QByteArrayView field = colon < 0 ? line : line.first(colon);
        if (field != "data")
            continue;
        QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
        if (value.startsWith(' '))
            value = value.sliced(1);
        if (lines == 0) {
            first = value;
        } else {
            if (lines == 1)
                joined = first.toByteArray();
            joined += '\n';
            joined += value;
        }
        ++lines;
    }
    if (lines == 0)
        return;
    if (lines == 1) {
        // A view of no bytes may have no address; an empty event still counts.
        events.append(first.isNull() ? QByteArrayView("", 0) : first);
        return;
    }
    m_held.append(std::move(joined));
    events.append(m_held.last());
}

qsizetype SseDecoder::scan(const char *text, qsizetype size, qsizetype from, qsizetype &start,
                           QList<QByteArrayView> &events)
{
    qsizetype i = from;
    while (i < size) {
        const auto *lf = static_cast<const char *>(std::memchr(text + i, '\n', size_t(size - i)));
        if (!lf)
            return size;
        i = lf - text;
        // A line break followed by a line break: LF or CR LF each.
        qsizetype blankEnd = -1;
        if (i + 1 < size && text[i + 1] == '\n')
            blankEnd = i + 2;
        else if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n')
            blankEnd = i + 3;
        else if (i + 1 == size || (i + 2 == size && text[i + 1] == '\r'))
            return i; // wait for more text to decide
        if (blankEnd < 0) {
            ++i;
            continue;
        }
        qsizetype blockEnd = i;
        if (blockEnd > start && text[blockEnd - 1] == '\r')
            --blockEnd;
        addBlock(QByteArrayView(text + start, blockEnd - start), events);
        start = blankEnd;
        i = blankEnd;
    }
    return i;
}

qsizetype SseDecoder::joinLength(QByteArrayView bytes) const
{
    const qsizetype held = m_buffer.size();
    const qsizetype size = held + bytes.size();
    const auto at = [&](qsizetype i) { return i < held ? m_buffer.at(i) : bytes.at(i - held); };
    // A blank line ending in `bytes` may begin in the last two held bytes.
    for (qsizetype i = std::max<qsizetype>(0, held - 2); i < size; ++i) {
        if (i >= held) {
            const auto *lf = static_cast<const char *>(std::memchr(bytes.data() + (i - held), '\n', size_t(size - i)));
            if (!lf)
                break;
            i = held + (lf - bytes.data());
        }
        if (at(i) != '\n')
            continue;
        if (i + 1 < size && at(i + 1) == '\n')
            return std::max<qsizetype>(1, i + 2 - held);
        if (i + 2 < size && at(i + 1) == '\r' && at(i + 2) == '\n')
            return std::max<qsizetype>(1, i + 3 - held);
    }
    return bytes.size();
}

void SseDecoder::feed(QByteArrayView bytes, QList<SseEvent> &events)
{
    QList<QByteArrayView> views;
    // Events completed before a malformed byte are delivered with the error too.
    const auto copyOut = qScopeGuard([&] {
        for (const QByteArrayView v : std::as_const(views))
            events.append(SseEvent{v.toByteArray()});
    });
    feedViews(bytes, views);
}

void SseDecoder::finish(QList<SseEvent> &events)
{
    QList<QByteArrayView> views;
    finishViews(views);
    for (const QByteArrayView v : std::as_const(views))
        events.append(SseEvent{v.toByteArray()});
}

void SseDecoder::feedViews(QByteArrayView bytes, QList<QByteArrayView> &events)
{
    if (m_failed || bytes.isEmpty())
        return;
    m_held.clear();
    const qsizetype valid = validPrefix(bytes);
    // Events completed before a malformed byte are still delivered; then the error.
    const bool malformed = valid < bytes.size();
    QByteArrayView rest = bytes.first(valid);

    // An event begun in an earlier piece: only the bytes that complete it are copied.
    while (!m_buffer.isEmpty() && !rest.isEmpty()) {
        const qsizetype take = joinLength(rest);
        const qsizetype held = m_buffer.size();
        // Grown in place (realloc), not copied into a new array as append does: a long event
        // would otherwise be copied and its pages touched again at every doubling.
        m_buffer.resize(held + take);
        std::memcpy(m_buffer.data() + held, rest.data(), size_t(take));
        rest = rest.sliced(take);
        qsizetype start = 0;
        m_scan = scan(m_buffer.constData(), m_buffer.size(), m_scan, start, events);
        if (start > 0) {
            m_held.append(std::move(m_buffer));
            m_buffer = m_held.last().sliced(start);
            m_scan -= start;
        }
    }
    // The rest is read where it lies; its unfinished end is kept.
    if (m_buffer.isEmpty() && !rest.isEmpty()) {
        qsizetype start = 0;
        const qsizetype stopped = scan(rest.data(), rest.size(), 0, start, events);
        m_buffer = rest.sliced(start).toByteArray();
        m_scan = stopped - start;
    }
    if (malformed) {
        m_failed = true;
        throw FormatError("Malformed UTF-8 in the event stream");
    }
}

qsizetype SseDecoder::validPrefix(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    qsizetype sequenceStart = 0; // a sequence carried over from the last piece starts "before" this one
    while (i < n) {
        if (m_need == 0) {
            // ASCII runs, eight bytes at a time.
            while (i + 8 <= n) {
                quint64 word;
                memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ULL)
                    break;
                i += 8;
            }
            if (i >= n)
                break;
            const uchar c = p[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
            sequenceStart = i;
            m_low = 0x80;
            m_high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                m_need = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                m_need = 2;
                if (c == 0xE0)
                    m_low = 0xA0;
                else if (c == 0xED)
                    m_high = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                m_need = 3;
                if (c == 0xF0)
                    m_low = 0x90;
                else if (c == 0xF4)
                    m_high = 0x8F;
            } else {
                return i;
            }
            ++i;
            continue;
        }
        const uchar c = p[i];
        if (c < m_low || c > m_high)
            return sequenceStart;
        m_low = 0x80;
        m_high = 0xBF;
        --m_need;
        ++i;
    }
    return n;
}

void SseDecoder::finishViews(QList<QByteArrayView> &events)
{
    if (m_failed)
        return;
    m_held.clear();
    // A multi-byte sequence cut off by the end of the bytes is malformed too.
    if (m_need > 0) {
        m_failed = true;
        throw FormatError("Malformed UTF-8 in the event stream");
    }
    m_held.append(std::exchange(m_buffer, QByteArray()));
    m_scan = 0;
    const QByteArrayView rest = m_held.last();
    if (!rest.trimmed().isEmpty())
        addBlock(rest, events);
}

} // namespace kv
