#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

struct KV_APP_EXPORT TrimResult {
    QString text;
    bool truncated = false;
};

// Cleans terminal output and cuts it to a head and a tail around an omission marker.
// Lengths count UTF-16 code units.
class KV_APP_EXPORT OutputTrimmer {
public:
    explicit OutputTrimmer(int cap = 8000) : m_cap(cap) {}

    [[nodiscard]] int cap() const { return m_cap; }

    // Escape sequences out, CR/CRLF to LF, trailing blanks per line off, 3+ line feeds to 2, trimmed.
    [[nodiscard]] static QString clean(const QString &text);
    // Only the terminal escape sequences out (colours, cursor moves, titles); nothing else changes.
    [[nodiscard]] static QString stripEscapes(const QString &text);

    [[nodiscard]] TrimResult trim(const QString &text) const;
    // trim() for text that clean() already produced (big outputs are cleaned once).
    [[nodiscard]] TrimResult trimCleaned(QString cleaned) const;

private:
    int m_cap;
};

} // namespace kv
