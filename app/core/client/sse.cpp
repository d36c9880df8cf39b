#include "core/client/sse.h"
#include "core/client/wire_json.h"

#include <cstring>

namespace kv {

bool SseEvent::isDone() const
{
    return data.trimmed() == "[DONE]";
}

void SseDecoder::parseBlock(QByteArrayView block, QList<SseEvent> &events)
{
    QByteArray data;
    bool any = false;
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
        if (any)
            data += '\n';
        data += value;
        any = true;
    }
    if (any)
        events.append(SseEvent{std::move(data)});
}

void SseDecoder::feed(QByteArrayView bytes, QList<SseEvent> &events)
{
    if (m_failed || bytes.isEmpty())
        return;
    const qsizetype valid = validPrefix(bytes);
    // Grown in place (realloc), not copied into a new array as append does: a long event
    // would otherwise be copied and its pages touched again at every doubling.
    const qsizetype held = m_buffer.size();
    m_buffer.resize(held + valid);
    std::memcpy(m_buffer.data() + held, bytes.data(), size_t(valid));
    // Events completed before a malformed byte are still delivered; then the error.
    const bool malformed = valid < bytes.size();

    const char *text = m_buffer.constData();
    const qsizetype size = m_buffer.size();
    qsizetype i = m_scan;
    while (i < size) {
        const auto *lf = static_cast<const char *>(std::memchr(text + i, '\n', size_t(size - i)));
        if (!lf) {
            i = size;
            break;
        }
        i = lf - text;
        // A line break followed by a line break: LF or CR LF each.
        qsizetype blankEnd = -1;
        if (i + 1 < size && text[i + 1] == '\n')
            blankEnd = i + 2;
        else if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n')
            blankEnd = i + 3;
        else if (i + 1 == size || (i + 2 == size && text[i + 1] == '\r'))
            break; // wait for more text to decide
        if (blankEnd < 0) {
            ++i;
            continue;
        }
        qsizetype blockEnd = i;
        if (blockEnd > m_start && text[blockEnd - 1] == '\r')
            --blockEnd;
        parseBlock(QByteArrayView(text + m_start, blockEnd - m_start), events);
        m_start = blankEnd;
        i = blankEnd;
    }
    m_scan = i;
    // Drop parsed text once per piece, keeping the work linear.
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scan -= m_start;
        m_start = 0;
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

void SseDecoder::finish(QList<SseEvent> &events)
{
    if (m_failed)
        return;
    // A multi-byte sequence cut off by the end of the bytes is malformed too.
    if (m_need > 0) {
        m_failed = true;
        throw FormatError("Malformed UTF-8 in the event stream");
    }
    const QByteArrayView rest = QByteArrayView(m_buffer).sliced(m_start);
    if (!rest.trimmed().isEmpty())
        parseBlock(rest, events);
    m_buffer.clear();
    m_start = m_scan = 0;
}

} // namespace kv
