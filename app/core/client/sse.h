#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kv {

struct KV_APP_EXPORT SseEvent {
    QByteArray data; // the data lines joined with "\n", valid UTF-8

    [[nodiscard]] bool isDone() const { return isDone(data); }
    [[nodiscard]] static bool isDone(QByteArrayView data);
    bool operator==(const SseEvent &) const = default;
};

// Server-sent events from a byte stream, fed piece by piece. The bytes stay UTF-8 (checked, never
// converted), and work is linear in the stream length: the held text is scanned from where the last
// scan stopped, never from its start. Events complete within a piece are read in place; only the
// unfinished end of a piece is kept.
class KV_APP_EXPORT SseDecoder {
public:
    // Decodes bytes (UTF-8, sequences may straddle pieces) and appends the completed events.
    // Malformed UTF-8 throws FormatError; the decoder is then spent.
    void feed(QByteArrayView bytes, QList<SseEvent> &events);
    // The bytes ended: a last block without a blank line still gives its event.
    void finish(QList<SseEvent> &events);

    // As feed and finish, without copying: each event's data is a view into `bytes` or into the
    // decoder, valid until the next call on the decoder and while `bytes` live.
    void feedViews(QByteArrayView bytes, QList<QByteArrayView> &events);
    void finishViews(QList<QByteArrayView> &events);

    // Bytes held for an event not yet complete.
    [[nodiscard]] qsizetype bufferedBytes() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;  // the unfinished text after the last complete event
    qsizetype m_scan = 0; // where the search for a blank line goes on in m_buffer
    // Text that events handed out last time point into: a joined event, or whole events that
    // began in an earlier piece.
    QList<QByteArray> m_held;
    bool m_failed = false;
    // UTF-8 check carried across pieces: continuation bytes still due, and the range of the next.
    int m_need = 0;
    uchar m_low = 0x80;
    uchar m_high = 0xBF;

    // Length of the valid UTF-8 prefix of bytes (all of it when valid).
    qsizetype validPrefix(QByteArrayView bytes);
    // Appends the event of each block ended by a blank line in text[0, size), searching from `from`;
    // `start` is where the first unparsed block begins, and moves past each parsed one. Returns where
    // the search stopped.
    qsizetype scan(const char *text, qsizetype size, qsizetype from, qsizetype &start, QList<QByteArrayView> &events);
    // Appends the event of one block (without its blank line), if it has data lines.
    void addBlock(QByteArrayView block, QList<QByteArrayView> &events);
    // How much of `bytes` the held text needs to end its event: up to the end of the first blank
    // line, or all of it.
    [[nodiscard]] qsizetype joinLength(QByteArrayView bytes) const;
};

} // namespace kv
