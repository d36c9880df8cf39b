/*
 * Feeds a program's raw output to libvterm and keeps the lines that scroll off its screen in a
 * packed ring. Bytes enter through write(); libvterm calls back with damage, cursor moves and
 * lines leaving or returning to the screen, and those callbacks update the buffer and its changed
 * flag. Reading goes through one index space, ring lines first and screen rows after, both turned
 * into text plus style runs. Ring lines refer to styles by index, so the style table only grows.
 * Replies, keys and pasted text leave through outputSink.
 */
#include "core/terminal/terminal_buffer.h"

#include <QList>
#include <QStringList>

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFFu; // the second cell of a wide character

// The default test has to come first: libvterm keeps the default marks as flags beside the indexed
// or RGB type, so a default colour would also pass as one of those. Red 0x12, green 0x34 and blue
// 0x56 give 0x123456.
TerminalColor colorOf(const VTermColor &c)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
        return {};
    if (VTERM_COLOR_IS_INDEXED(&c))
        return {TerminalColor::Indexed, c.indexed.idx};
    return {TerminalColor::Rgb, (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) | c.rgb.blue};
}

TerminalStyle styleOf(const VTermScreenCell &c)
{
    TerminalStyle s;
    s.fg = colorOf(c.fg);
    s.bg = colorOf(c.bg);
    s.bold = c.attrs.bold;
    s.italic = c.attrs.italic;
    s.underline = c.attrs.underline != 0;
    s.reverse = c.attrs.reverse;
    s.strike = c.attrs.strike;
    return s;
}

// A cell counts as blank only when dropping it can't be seen. A background colour, reverse video
// or an underline shows without a character, so such cells stay; a foreground colour or bold
// doesn't.
bool isBlank(const VTermScreenCell &c)
{
    return c.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse && c.attrs.underline == 0;
}

void appendCodepoint(QString &text, std::uint32_t cp)
{
    // Code points above 0xFFFF take two UTF-16 units: U+1F600 becomes D83D DE00. Text indexes
    // therefore run ahead of columns, which is why such a cell is never plain in pack().
    if (cp > 0xFFFF) {
        text.append(QChar::highSurrogate(cp));
        text.append(QChar::lowSurrogate(cp));
    } else {
        text.append(QChar(char16_t(cp)));
    }
}

// Plain cells (one UTF-16 unit, one column) share runs; any other cell gets a run of its own,
// so a column maps to a text index without per-cell bookkeeping.
TerminalLine pack(const VTermScreenCell *cells, int columns)
{
    // Trailing blanks are not stored; indexOfColumn() accounts for the columns after the last kept
    // cell.
    int used = columns;
    while (used > 0 && isBlank(cells[used - 1]))
        --used;
    TerminalLine line;
    line.text.reserve(used);
    bool lastSimple = false;
    TerminalStyle style;
    for (int col = 0; col < used; ++col) {
        const VTermScreenCell &c = cells[col];
        if (c.chars[0] == kContinuation)
            continue; // covered by the wide character before it
        const int width = std::max(1, int(c.width));
        const std::uint32_t first = c.chars[0];
        // An empty cell has first == 0 and is plain too, since it adds exactly one space. The size
        // test keeps chars[1] from being read where a cell holds a single code point.
        const bool simple = width == 1 && first <= 0xFFFF && (VTERM_MAX_CHARS_PER_CELL < 2 || c.chars[1] == 0);
        // Most cells share the look of the one before; compare the raw bytes before converting.
        const bool sameLook = col > 0 && std::memcmp(&c.attrs, &cells[col - 1].attrs, sizeof(c.attrs)) == 0
            && std::memcmp(&c.fg, &cells[col - 1].fg, sizeof(c.fg)) == 0
            && std::memcmp(&c.bg, &cells[col - 1].bg, sizeof(c.bg)) == 0;
        if (!sameLook)
            style = styleOf(c);
        const auto start = std::uint32_t(line.text.size());
        if (first == 0) {
            line.text.append(QLatin1Char(' '));
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
                appendCodepoint(line.text, c.chars[i]);
        }
        const auto length = std::uint32_t(line.text.size()) - start;
        // Extending a run adds one column and one unit, which holds only because both cells are
        // plain. With "a", a wide character and "b" in one style the runs are columns 0, 1-2 and 3
        // with text starts 0, 1 and 2: the wide cell stands alone and "b" can't rejoin "a".
        if (simple && lastSimple && !line.runs.empty() && line.runs.back().style == style
            && line.runs.back().column + line.runs.back().columns == col) {
            ++line.runs.back().columns;
            ++line.runs.back().textLength;
        } else {
            line.runs.push_back({std::uint16_t(col), std::uint16_t(width), start, length, style, !simple});
        }
        lastSimple = simple;
    }
    // bytes() counts capacity, not size, so spare room is given back here.
    line.text.squeeze();
    line.runs.shrink_to_fit();
    return line;
}

// The reverse of colorOf(). The casts keep the low byte of each shift, so 0x123456 yields 0x12,
// 0x34 and 0x56; the default kind takes libvterm's own default colour from the caller.
void setColor(VTermColor &out, const TerminalColor &c, const VTermColor &fallback)
{
    switch (c.kind) {
    case TerminalColor::Default:
        out = fallback;
        break;
    case TerminalColor::Indexed:
        vterm_color_indexed(&out, std::uint8_t(c.value));
        break;
    case TerminalColor::Rgb:
        vterm_color_rgb(&out, std::uint8_t(c.value >> 16), std::uint8_t(c.value >> 8), std::uint8_t(c.value));
        break;
    }
}

// How many bytes at the end start a UTF-8 character that is not complete yet.
std::size_t incompleteTail(const char *bytes, std::size_t length)
{
    // Three bytes are enough to look at, since a UTF-8 character has at most four and a cut one
    // lacks at least one. For E2 82, the start of a three-byte character, i = 1 skips the
    // continuation byte 82, i = 2 finds the lead E2 with need 3, and 2 is returned.
    for (std::size_t i = 1; i <= std::min<std::size_t>(3, length); ++i) {
        const auto c = static_cast<unsigned char>(bytes[length - i]);
        if ((c & 0xC0) == 0x80)
            continue;
        // An ASCII byte ends the search: nothing before it can still be waiting for more bytes.
        if ((c & 0xC0) != 0xC0)
            return 0;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return need > i ? i : 0;
    }
    // No lead byte in reach: either a complete four-byte character or malformed input, and neither
    // is held back.
    return 0;
}

} // namespace

// Entry points for libvterm's C callbacks. The user pointer is the TerminalBuffer registered in
// its constructor, and they run synchronously inside calls such as vterm_input_write() and
// vterm_set_size(). Returning 1 tells libvterm the event was handled.
struct TerminalBufferCallbacks {
    static int damage(VTermRect, void *user)
    {
        static_cast<TerminalBuffer *>(user)->m_changed = true;
        return 1;
    }
    static int moveCursor(VTermPos pos, VTermPos, int visible, void *user)
    {
        auto *self = static_cast<TerminalBuffer *>(user);
        self->m_cursorRow = pos.row;
        self->m_cursorColumn = pos.col;
        self->m_changed = true;
        return 1;
    }
    static int termProp(VTermProp prop, VTermValue *value, void *user)
    {
        auto *self = static_cast<TerminalBuffer *>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            self->m_cursorVisible = value->boolean;
            self->m_changed = true;
        }
        return 1;
    }
    // Called with the top line as it scrolls off the screen. The ring gets what the screen leaves
    // of the limit: 10000 lines with 24 rows leave 9976. One pop per push holds that bound; a
    // bound that shrinks through a resize is left to trim().
    static int pushLine(int cols, const VTermScreenCell *cells, void *user)
    {
        auto *self = static_cast<TerminalBuffer *>(user);
        const int cap = std::max(0, self->m_maxLines - self->m_rows);
        if (cap == 0)
            return 1;
        if (int(self->m_scrollback.size()) >= cap)
            self->m_scrollback.pop_front();
        self->m_scrollback.push_back(self->store(cells, cols));
        self->m_changed = true;
        return 1;
    }
    // The way back: when the screen grows, libvterm asks for the newest ring line to fill a row.
    // Returning 0 tells it there is none.
    static int popLine(int cols, VTermScreenCell *cells, void *user)
    {
        auto *self = static_cast<TerminalBuffer *>(user);
        if (self->m_scrollback.empty())
            return 0;
        const TerminalLine line = self->load(self->m_scrollback.back());
        self->m_scrollback.pop_back();
        VTermColor defaultFg, defaultBg;
        vterm_state_get_default_colors(vterm_obtain_state(self->m_vt), &defaultFg, &defaultBg);
        // Each cell is reset first, because the stored line lacks its trailing blanks and may be
        // narrower than the screen is now.
        for (int col = 0; col < cols; ++col) {
            VTermScreenCell &c = cells[col];
            c = VTermScreenCell{};
            c.width = 1;
            c.fg = defaultFg;
            c.bg = defaultBg;
        }
        for (const TerminalRun &run : line.runs) {
            const bool single = run.single;
            for (int i = 0; i < run.columns; ++i) {
                const int col = run.column + i;
                // The line may have been stored when the screen was wider; columns beyond the
                // present width are dropped.
                if (col >= cols)
                    break;
                VTermScreenCell &c = cells[col];
                setColor(c.fg, run.style.fg, defaultFg);
                setColor(c.bg, run.style.bg, defaultBg);
                c.attrs.bold = run.style.bold;
                c.attrs.italic = run.style.italic;
                // The style keeps only whether there was an underline, so other kinds come back as
                // a single one.
                c.attrs.underline = run.style.underline ? VTERM_UNDERLINE_SINGLE : VTERM_UNDERLINE_OFF;
                c.attrs.reverse = run.style.reverse;
                c.attrs.strike = run.style.strike;
                if (single) {
                    if (i == 0) {
                        c.width = char(run.columns);
                        // Going through UCS-4 joins surrogate pairs again, as libvterm cells hold
                        // whole code points.
                        const QList<uint> cps =
                            QStringView(line.text).mid(run.textStart, run.textLength).toUcs4();
                        for (int k = 0; k < cps.size() && k < VTERM_MAX_CHARS_PER_CELL; ++k)
                            c.chars[k] = cps[k];
                    } else {
                        c.chars[0] = kContinuation;
                    }
                } else {
                    const QChar ch = line.text.at(run.textStart + i);
                    // store() wrote empty cells as spaces; turning them back into 0 lets isBlank()
                    // recognise them when the line leaves the screen again.
                    c.chars[0] = ch == QLatin1Char(' ') ? 0 : ch.unicode();
                }
            }
        }
        self->m_changed = true;
        return 1;
    }
    // Gets replies to queries as well as encoded keys and paste markers. Without a sink the bytes
    // are dropped.
    static void output(const char *s, std::size_t len, void *user)
    {
        auto *self = static_cast<TerminalBuffer *>(user);
        if (self->outputSink)
            self->outputSink(s, len);
    }
};

namespace {

// The entries are positional and must follow the member order of VTermScreenCallbacks. libvterm
// keeps the pointer, so the table has to outlive every buffer.
const VTermScreenCallbacks kScreenCallbacks{
    TerminalBufferCallbacks::damage, nullptr, TerminalBufferCallbacks::moveCursor, TerminalBufferCallbacks::termProp,
    nullptr, nullptr, TerminalBufferCallbacks::pushLine, TerminalBufferCallbacks::popLine,
};

} // namespace

namespace {

// A ring line: its run count, then per run its columns, its text length (UTF-16 units) and its
// style (an index into the buffer's table, the top bit marking a single-cell run), then the text
// as UTF-8. Runs follow each other from column 0, so columns and text offsets are sums.
struct PackedRun {
    std::uint16_t columns;
    std::uint16_t textLength;
    std::uint16_t style;
};
// Runs are copied into and out of ring lines as raw bytes, so padding would enlarge every stored
// line.
static_assert(sizeof(PackedRun) == 6);
// Leaves 15 bits for the style index, hence at most 32768 styles, 0 to 32767.
constexpr std::uint16_t kSingleBit = 0x8000;

// Packs a style without loss, so equal keys mean equal styles: foreground in bits 0-25 (24 of
// value, 2 of kind), background in bits 26-51, the five flags in bits 52-56. A new attribute needs
// a bit of its own here, or styles differing only in it would share an index.
std::uint64_t styleKey(const TerminalStyle &s)
{
    const auto colour = [](const TerminalColor &c) { return (std::uint64_t(c.kind) << 24) | (c.value & 0xFFFFFF); };
    return colour(s.fg) | (colour(s.bg) << 26) | (std::uint64_t(s.bold) << 52) | (std::uint64_t(s.italic) << 53)
        | (std::uint64_t(s.underline) << 54) | (std::uint64_t(s.reverse) << 55) | (std::uint64_t(s.strike) << 56);
}

void appendUtf8(std::string &out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

} // namespace

// Returns the index of an equal style or appends a new one. Entries are never removed or moved to
// another index, because ring lines would then show the wrong look.
std::uint16_t TerminalBuffer::styleIndex(const TerminalStyle &style)
{
    const std::uint64_t key = styleKey(style);
    if (const auto it = m_styleIndex.find(key); it != m_styleIndex.end())
        return it->second;
    // A flood of direct colours could fill the table; the rest then shows in the default look.
    if (m_styles.size() >= kSingleBit)
        return 0;
    const auto index = std::uint16_t(m_styles.size());
    m_styles.push_back(style);
    m_styleIndex.emplace(key, index);
    return index;
}

// Straight from the cells that leave the screen, without a TerminalLine in between: this runs
// for every line of a flood.
QByteArray TerminalBuffer::store(const void *cellData, int columns)
{
    const auto *cells = static_cast<const VTermScreenCell *>(cellData);
    int used = columns;
    while (used > 0 && isBlank(cells[used - 1]))
        --used;
    // Kept between calls so that their capacity is reused and a flood of lines doesn't allocate
    // them anew.
    static thread_local std::string text;
    static thread_local std::vector<PackedRun> runs;
    text.clear();
    runs.clear();
    std::uint16_t style = 0;
    bool lastSimple = false;
    for (int col = 0; col < used; ++col) {
        const VTermScreenCell &c = cells[col];
        if (c.chars[0] == kContinuation)
            continue;
        const bool sameLook = col > 0 && std::memcmp(&c.attrs, &cells[col - 1].attrs, sizeof(c.attrs)) == 0
            && std::memcmp(&c.fg, &cells[col - 1].fg, sizeof(c.fg)) == 0
            && std::memcmp(&c.bg, &cells[col - 1].bg, sizeof(c.bg)) == 0;
        if (!sameLook)
            style = styleIndex(styleOf(c));
        const int width = std::max(1, int(c.width));
        const std::uint32_t first = c.chars[0];
        const bool simple = width == 1 && first <= 0xFFFF && c.chars[1] == 0;
        // Counted in UTF-16 units although the text is stored as UTF-8, because load() needs
        // offsets into a QString. U+1F600 takes four bytes here but counts as 2.
        std::uint16_t units = 0;
        if (first == 0) {
            text.push_back(' ');
            units = 1;
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
                appendUtf8(text, c.chars[i]);
                units += c.chars[i] > 0xFFFF ? 2 : 1;
            }
        }
        // Equality of the raw cells stands in for pack()'s style comparison. Equal styles with
        // different raw bytes merely end up in two runs.
        if (simple && lastSimple && sameLook && !runs.empty()) {
            ++runs.back().columns;
            ++runs.back().textLength;
        } else {
            runs.push_back({std::uint16_t(width), units, std::uint16_t(style | (simple ? 0 : kSingleBit))});
        }
        lastSimple = simple;
    }
    const auto count = std::uint16_t(runs.size());
    // The exact size, with every byte written below: "ab" in one style takes 2 + 6 + 2 = 10 bytes,
    // an empty line just the 2 of its count.
    QByteArray out(qsizetype(sizeof(count) + runs.size() * sizeof(PackedRun) + text.size()), Qt::Uninitialized);
    char *at = out.data();
    std::memcpy(at, &count, sizeof(count));
    at += sizeof(count);
    std::memcpy(at, runs.data(), runs.size() * sizeof(PackedRun));
    at += runs.size() * sizeof(PackedRun);
    std::memcpy(at, text.data(), text.size());
    return out;
}

// Undoes store() with running sums: runs of 1, 2 and 1 columns with one unit each get columns 0,
// 1, 3 and text starts 0, 1, 2. The order of reading must match the order of writing there.
TerminalLine TerminalBuffer::load(const QByteArray &stored) const
{
    TerminalLine line;
    const char *at = stored.constData();
    std::uint16_t count = 0;
    std::memcpy(&count, at, sizeof(count));
    at += sizeof(count);
    line.runs.reserve(count);
    std::uint16_t column = 0;
    std::uint32_t textStart = 0;
    for (int i = 0; i < count; ++i) {
        PackedRun p;
        std::memcpy(&p, at, sizeof(p));
        at += sizeof(p);
        line.runs.push_back({column, p.columns, textStart, p.textLength, m_styles[std::size_t(p.style & ~kSingleBit)],
                             (p.style & kSingleBit) != 0});
        column = std::uint16_t(column + p.columns);
        textStart += p.textLength;
    }
    // The text has no stored length; it is whatever follows the runs.
    line.text = QString::fromUtf8(at, stored.constData() + stored.size() - at);
    return line;
}

// For "a", a wide character and "b", both columns 1 and 2 give index 1 and column 3 gives 2.
// Column 6 gives 3 + (6 - 4) = 5, past the end of the text, so callers must clamp before indexing.
int TerminalLine::indexOfColumn(int column) const
{
    if (column <= 0)
        return 0;
    for (const TerminalRun &run : runs) {
        if (column < run.column + run.columns) {
            if (column < run.column)
                break;
            const bool single = run.single;
            return int(run.textStart) + (single ? 0 : column - run.column);
        }
    }
    // Past the last cell with content: blanks, one unit each.
    const int end = runs.empty() ? 0 : runs.back().column + runs.back().columns;
    return int(text.size()) + std::max(0, column - end);
}

std::size_t TerminalLine::bytes() const
{
    return sizeof(TerminalLine) + std::size_t(text.capacity()) * sizeof(QChar) + runs.capacity() * sizeof(TerminalRun);
}

TerminalBuffer::TerminalBuffer(int rows, int columns, int maxLines)
    : m_vt(vterm_new(rows, columns)), m_rows(rows), m_columns(columns), m_maxLines(maxLines)
{
    (void)styleIndex(TerminalStyle{}); // index 0: the default look
    vterm_set_utf8(m_vt, 1);
    m_screen = vterm_obtain_screen(m_vt);
    // libvterm keeps this pointer, so the buffer must stay at its address.
    vterm_screen_set_callbacks(m_screen, &kScreenCallbacks, this);
    // Damage is gathered until it is flushed, which is why write(), endBatch() and resize() each
    // flush.
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(m_screen, 1);
    vterm_output_set_callback(m_vt, &TerminalBufferCallbacks::output, this);
    // The screen needs a reset before its first use; the callbacks are already in place by then.
    vterm_screen_reset(m_screen, 1);
}

// This frees the screen too, which belongs to the VTerm.
TerminalBuffer::~TerminalBuffer() { vterm_free(m_vt); }

void TerminalBuffer::write(const char *bytes, std::size_t length)
{
    if (length == 0)
        return;
    // libvterm turns a character cut at the end of one write into a replacement character, so the
    // cut-off lead bytes wait for the rest.
    QByteArray joined;
    // joined is declared outside this block because bytes points into it from here on. If E2 82
    // arrives first, both bytes are held and libvterm gets nothing; when AC follows, it gets E2 82
    // AC in one piece.
    if (!m_carry.isEmpty()) {
        joined = m_carry + QByteArray::fromRawData(bytes, qsizetype(length));
        m_carry.clear();
        bytes = joined.constData();
        length = std::size_t(joined.size());
    }
    const std::size_t held = incompleteTail(bytes, length);
    if (held > 0)
        m_carry = QByteArray(bytes + length - held, qsizetype(held));
    if (length > held)
        vterm_input_write(m_vt, bytes, length - held);
    if (!m_batching)
        vterm_screen_flush_damage(m_screen);
}

// A flag, not a counter: with nested batches the first endBatch() ends them all.
void TerminalBuffer::beginBatch() { m_batching = true; }

void TerminalBuffer::endBatch()
{
    m_batching = false;
    vterm_screen_flush_damage(m_screen);
}

void TerminalBuffer::write(const QByteArray &bytes) { write(bytes.constData(), std::size_t(bytes.size())); }

void TerminalBuffer::resize(int rows, int columns)
{
    rows = std::max(1, rows);
    columns = std::max(1, columns);
    if (rows == m_rows && columns == m_columns)
        return;
    // The new size is set before vterm_set_size(), because pushLine() may run inside that call and
    // works out its limit from m_rows.
    m_rows = rows;
    m_columns = columns;
    vterm_set_size(m_vt, rows, columns);
    vterm_screen_flush_damage(m_screen);
    // More rows leave less room for the ring: going from 24 to 50 rows with a limit of 10000
    // lowers it from 9976 to 9950 lines.
    trim();
    m_changed = true;
}

void TerminalBuffer::trim()
{
    const auto cap = std::size_t(std::max(0, m_maxLines - m_rows));
    while (m_scrollback.size() > cap)
        m_scrollback.pop_front();
}

void TerminalBuffer::clear()
{
    m_scrollback.clear();
    // The erase-display sequence, fed in as if the program had sent it; it doesn't move the
    // cursor.
    write("\x1b[2J", 4);
    m_changed = true;
}

TerminalLine TerminalBuffer::line(int index) const
{
    // An index out of range gives an empty line without runs, not an error.
    if (index < 0 || index >= lineCount())
        return {};
    if (index < int(m_scrollback.size()))
        return load(m_scrollback[std::size_t(index)]);
    // With 100 lines in the ring, index 103 is screen row 3.
    const int row = index - int(m_scrollback.size());
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(m_columns));
    for (int col = 0; col < m_columns; ++col)
        vterm_screen_get_cell(m_screen, VTermPos{row, col}, &cells[std::size_t(col)]);
    return pack(cells.data(), m_columns);
}

QString TerminalBuffer::lineText(int index) const
{
    // Blanks can still trail here: spaces the program printed, and empty cells kept for their
    // background, underline or reverse video.
    QString text = line(index).text;
    while (!text.isEmpty() && text.back() == QLatin1Char(' '))
        text.chop(1);
    return text;
}

QString TerminalBuffer::text(int startLine, int startColumn, int endLine, int endColumn) const
{
    QStringList lines;
    // Line numbers outside the buffer are clamped, and a start after the end gives an empty
    // string.
    startLine = std::max(0, startLine);
    endLine = std::min(lineCount() - 1, endLine);
    for (int y = startLine; y <= endLine; ++y) {
        const TerminalLine l = line(y);
        // The clamp is needed because indexOfColumn() counts on past the text for columns in the
        // trimmed blanks. Lines between the first and the last are taken whole.
        const int from = y == startLine ? std::min<int>(l.indexOfColumn(startColumn), int(l.text.size())) : 0;
        const int to = y == endLine ? std::min<int>(l.indexOfColumn(endColumn), int(l.text.size())) : int(l.text.size());
        QString piece = l.text.mid(from, std::max(0, to - from));
        while (!piece.isEmpty() && piece.back() == QLatin1Char(' '))
            piece.chop(1);
        lines << piece;
    }
    return lines.join(QLatin1Char('\n'));
}

// Reading clears the flag, so a second caller would miss the change.
bool TerminalBuffer::takeChanged()
{
    const bool changed = m_changed;
    m_changed = false;
    return changed;
}

// Only encodes the key and hands the bytes to outputSink through output(); the screen changes once
// the program's echo comes in through write().
void TerminalBuffer::sendChar(std::uint32_t codepoint, int modifiers)
{
    vterm_keyboard_unichar(m_vt, codepoint, VTermModifier(modifiers));
}

void TerminalBuffer::sendKey(int vtermKey, int modifiers)
{
    vterm_keyboard_key(m_vt, VTermKey(vtermKey), VTermModifier(modifiers));
}

void TerminalBuffer::paste(const QString &text)
{
    QString normalised = text;
    // Pairs go first: replacing single line feeds before them would turn "\r\n" into two carriage
    // returns, two presses of Enter.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    normalised.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // Without bracketed paste mode on, the markers send nothing.
    vterm_keyboard_start_paste(m_vt);
    // The text goes straight to the sink and must stay between the two marker calls, whose bytes
    // reach the same sink through output().
    const QByteArray bytes = normalised.toUtf8();
    if (outputSink)
        outputSink(bytes.constData(), std::size_t(bytes.size()));
    vterm_keyboard_end_paste(m_vt);
}

// An estimate built on capacities and fixed allowances. It includes the style table, which clear()
// doesn't empty, but not libvterm's own screen.
std::size_t TerminalBuffer::scrollbackBytes() const
{
    std::size_t total = 0;
    // Each line: its handle in the ring, the array's header and its bytes.
    for (const QByteArray &l : m_scrollback)
        total += sizeof(QByteArray) + 16 + std::size_t(l.capacity());
    return total + m_styles.capacity() * sizeof(TerminalStyle) + m_styleIndex.size() * 32;
}

} // namespace kv
