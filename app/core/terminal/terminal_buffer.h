#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace kv {

// A cell colour: the default, one of the 256 palette entries, or a direct colour.
struct KV_APP_EXPORT TerminalColor {
    enum Kind : std::uint8_t { Default, Indexed, Rgb };
    Kind kind = Default;
    std::uint32_t value = 0; // palette index, or 0xRRGGBB
    friend bool operator==(const TerminalColor &, const TerminalColor &) = default;
};

struct KV_APP_EXPORT TerminalStyle {
    TerminalColor fg;
    TerminalColor bg;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    bool strike = false;
    friend bool operator==(const TerminalStyle &, const TerminalStyle &) = default;
};

// Cells of one style side by side: columns [column, column + columns) and their text.
struct KV_APP_EXPORT TerminalRun {
    std::uint16_t column = 0;
    std::uint16_t columns = 0;
    std::uint32_t textStart = 0;
    std::uint32_t textLength = 0;
    TerminalStyle style;
    bool single = false; // one cell whose text is not one unit, or a wide one
};

// One line as text plus style runs. A wide character's second cell adds no text; an empty cell
// is a space. colToIndex maps a cell column to its index in text (wide characters, surrogate
// pairs and combining marks make them differ).
struct KV_APP_EXPORT TerminalLine {
    QString text;
    std::vector<TerminalRun> runs;

    [[nodiscard]] int indexOfColumn(int column) const;
    [[nodiscard]] std::size_t bytes() const;
};

// The emulator model of one terminal: libvterm's screen with our own scroll-back. Screen and
// scroll-back together keep at most maxLines lines; the oldest drop off. Input bytes are raw (the
// decoder keeps a character split across writes); what the model answers (keys, replies to
// queries, pasted text) goes to the output sink.
class KV_APP_EXPORT TerminalBuffer {
public:
    static constexpr int kDefaultMaxLines = 10000;

    TerminalBuffer(int rows = 24, int columns = 80, int maxLines = kDefaultMaxLines);
    ~TerminalBuffer();
    TerminalBuffer(const TerminalBuffer &) = delete;
    TerminalBuffer &operator=(const TerminalBuffer &) = delete;

    void write(const char *bytes, std::size_t length);
    void write(const QByteArray &bytes);
    // Writes between these report their changes once, at the end.
    void beginBatch();
    void endBatch();
    void resize(int rows, int columns);
    // Drops every line, scroll-back included, and blanks the screen; the cursor stays.
    void clear();

    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int columns() const { return m_columns; }
    // Scroll-back lines, then the screen's rows.
    [[nodiscard]] int lineCount() const { return int(m_scrollback.size()) + m_rows; }
    [[nodiscard]] int scrollbackCount() const { return int(m_scrollback.size()); }
    [[nodiscard]] TerminalLine line(int index) const;
    // The line's text with trailing blanks removed.
    [[nodiscard]] QString lineText(int index) const;
    // The text from (startLine, startColumn) to (endLine, endColumn), end exclusive; lines joined by "\n".
    [[nodiscard]] QString text(int startLine, int startColumn, int endLine, int endColumn) const;

    // The cursor as a buffer line and column.
    [[nodiscard]] int cursorLine() const { return int(m_scrollback.size()) + m_cursorRow; }
    [[nodiscard]] int cursorColumn() const { return m_cursorColumn; }
    [[nodiscard]] bool cursorVisible() const { return m_cursorVisible; }

    // Whether anything changed since the last call.
    [[nodiscard]] bool takeChanged();

    // Keys and pasted text, encoded as the running program asked (cursor keys, bracketed paste).
    void sendChar(std::uint32_t codepoint, int modifiers);
    void sendKey(int vtermKey, int modifiers);
    void paste(const QString &text);

    std::function<void(const char *, std::size_t)> outputSink;

    // What the scroll-back holds in memory.
    [[nodiscard]] std::size_t scrollbackBytes() const;

private:
    friend struct TerminalBufferCallbacks;
    void trim();
    [[nodiscard]] std::uint16_t styleIndex(const TerminalStyle &style);
    // cells: the libvterm cells of one line.
    [[nodiscard]] QByteArray store(const void *cells, int columns);
    [[nodiscard]] TerminalLine load(const QByteArray &stored) const;

    // Styles are few: lines keep an index into this table.
    std::vector<TerminalStyle> m_styles;
    std::unordered_map<std::uint64_t, std::uint16_t> m_styleIndex;
    bool m_batching = false;

    VTerm *m_vt;
    VTermScreen *m_screen;
    int m_rows;
    int m_columns;
    int m_maxLines;
    std::deque<QByteArray> m_scrollback; // packed lines, see store()
    QByteArray m_carry; // lead bytes of a character cut by the last write
    int m_cursorRow = 0;
    int m_cursorColumn = 0;
    bool m_cursorVisible = true;
    bool m_changed = true;
};

} // namespace kv
