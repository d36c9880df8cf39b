#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kv {

struct KV_APP_EXPORT SseEvent {
    QByteArray data; // the data lines joined with "\n", valid UTF-8

    [[nodiscard]] bool isDone() const;
    bool operator==(const SseEvent &) const = default;
};

// Server-sent events from a byte stream, fed piece by piece. The bytes stay UTF-8 (checked, never
// converted), and work is linear in the stream length: the buffer is scanned from where the last
// scan stopped, never from its start.
class KV_APP_EXPORT SseDecoder {
public:
    // Decodes bytes (UTF-8, sequences may straddle pieces) and appends the completed events.
    // Malformed UTF-8 throws FormatError; the decoder is then spent.
    void feed(QByteArrayView bytes, QList<SseEvent> &events);
    // The bytes ended: a last block without a blank line still gives its event.
    void finish(QList<SseEvent> &events);

    // Bytes held for an event not yet complete.
    [[nodiscard]] qsizetype bufferedBytes() const { return m_buffer.size() - m_start; }

    // Parses one block (without its blank line); appends its event, if it has data lines.
    static void parseBlock(QByteArrayView block, QList<SseEvent> &events);

private:
    QByteArray m_buffer;
    qsizetype m_start = 0; // start of the unparsed text
    qsizetype m_scan = 0;  // where the search for a blank line goes on
    bool m_failed = false;
    // UTF-8 check carried across pieces: continuation bytes still due, and the range of the next.
    int m_need = 0;
    uchar m_low = 0x80;
    uchar m_high = 0xBF;

    // Length of the valid UTF-8 prefix of bytes (all of it when valid).
    qsizetype validPrefix(QByteArrayView bytes);
};

} // namespace kv
