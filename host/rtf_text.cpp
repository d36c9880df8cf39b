/*
 * Converts RTF to plain text in a single pass over the bytes. The main loop splits the input into
 * braces, control sequences and plain characters, while a stack of group states decides whether
 * text is shown and how long a Unicode fallback is. Plain characters and \'hh bytes gather in a
 * buffer that is decoded as one run in the document's code page; text already known as Unicode
 * goes straight to the result. The buffer therefore has to be flushed before such text is added,
 * or the order would change.
 */
#include "rtf_text.h"

#include <QHash>
#include <QStringDecoder>

#include <vector>

namespace kv::host {
namespace {

// An opening brace copies the state of the enclosing group and a closing brace drops the copy, so
// a change made inside a group ends with it and nested groups inherit it.
struct GroupState {
    bool skip = false;  // inside a destination whose text is not shown
    int unicodeSkip = 1; // \ucN: characters that follow \uN as its fallback
};

// Groups whose content is not part of the visible text.
bool isHiddenDestination(const QByteArray &word)
{
    static const QList<QByteArray> words = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr",
        "headerf", "footer", "footerl", "footerr", "footerf", "footnote", "fldinst", "themedata",
        "colorschememapping", "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl",
        "generator", "xmlnstbl", "filetbl", "revtbl", "pgdsctbl", "listtext", "nonshppict", "shp",
        "mmathPr", "private",
    };
    return words.contains(word);
}

// An empty result means the word shows nothing; the caller then leaves the pending bytes alone, so
// a formatting word does not split a run.
QString textForWord(const QByteArray &word)
{
    static const QHash<QByteArray, QString> texts = {
        {"par", QStringLiteral("\n")},      {"line", QStringLiteral("\n")},    {"sect", QStringLiteral("\n")},
        {"page", QStringLiteral("\n")},     {"row", QStringLiteral("\n")},     {"tab", QStringLiteral("\t")},
        {"cell", QStringLiteral("\t")},     {"emdash", QStringLiteral("\u2014")}, {"endash", QStringLiteral("\u2013")},
        {"bullet", QStringLiteral("\u2022")}, {"lquote", QStringLiteral("\u2018")}, {"rquote", QStringLiteral("\u2019")},
        {"ldblquote", QStringLiteral("\u201C")}, {"rdblquote", QStringLiteral("\u201D")},
        {"emspace", QStringLiteral(" ")},   {"enspace", QStringLiteral(" ")},  {"qmspace", QStringLiteral(" ")},
    };
    return texts.value(word);
}

// Windows-1252's printable characters in 0x80..0x9F; the rest of the page is Latin-1.
QChar windows1252(uchar byte)
{
    static const char16_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    };
    // For example, 0x93 takes entry 19, the left double quotation mark, while 0xE9 lies outside
    // the table and is already the code point of é.
    if (byte >= 0x80 && byte < 0xA0)
        return QChar(high[byte - 0x80]);
    return QChar(byte);
}

class RtfReader {
public:
    explicit RtfReader(const QByteArray &rtf)
        : m_rtf(rtf)
    {
    }

    QString read()
    {
        // The bottom entry is never popped, so groups.back() stays valid even when the input has
        // more closing braces than opening ones.
        std::vector<GroupState> groups{GroupState{}};
        while (m_pos < m_rtf.size()) {
            const char c = m_rtf.at(m_pos++);
            if (c == '{') {
                flushBytes();
                groups.push_back(groups.back());
                // A fallback does not reach across a group boundary, so a count left over at a
                // brace is forgotten.
                m_pendingSkip = 0;
            } else if (c == '}') {
                flushBytes();
                if (groups.size() > 1)
                    groups.pop_back();
                m_pendingSkip = 0;
            } else if (c == '\\') {
                controlSequence(groups);
            } else if (c == '\r' || c == '\n') {
                // Line breaks in the source are only layout; visible ones come from words such as
                // \par.
                continue;
            } else if (!groups.back().skip) {
                if (m_pendingSkip > 0) {
                    --m_pendingSkip;
                    continue;
                }
                m_bytes.append(c);
            }
        }
        flushBytes();
        return m_text;
    }

private:
    void controlSequence(std::vector<GroupState> &groups)
    {
        if (m_pos >= m_rtf.size())
            return;
        GroupState &group = groups.back();
        const char c = m_rtf.at(m_pos);
        if (!isLetter(c)) {
            ++m_pos;
            controlSymbol(c, group);
            return;
        }
        QByteArray word;
        while (m_pos < m_rtf.size() && isLetter(m_rtf.at(m_pos)))
            word.append(m_rtf.at(m_pos++));
        bool hasParameter = false;
        bool negative = false;
        qint64 parameter = 0;
        if (m_pos < m_rtf.size() && m_rtf.at(m_pos) == '-') {
            negative = true;
            ++m_pos;
        }
        while (m_pos < m_rtf.size() && m_rtf.at(m_pos) >= '0' && m_rtf.at(m_pos) <= '9') {
            hasParameter = true;
            // Further digits are consumed but no longer added, so the value stays below ten
            // billion and cannot overflow 64 bits.
            if (parameter < 1'000'000'000)
                parameter = parameter * 10 + (m_rtf.at(m_pos) - '0');
            ++m_pos;
        }
        if (negative)
            parameter = -parameter;
        // One space after a control word is its delimiter and not text; a second space would be
        // shown.
        if (m_pos < m_rtf.size() && m_rtf.at(m_pos) == ' ')
            ++m_pos;

        // Handled before the skip test, because raw bytes inside a hidden picture may look like
        // braces and would upset the group stack. A length past the end simply stops the main
        // loop.
        if (word == "bin") {
            // Raw binary data of that many bytes follows.
            m_pos += qMax<qint64>(0, parameter);
            return;
        }
        if (word == "ansicpg" && hasParameter) {
            // Bytes gathered so far belong to the old code page and must be decoded before it
            // changes.
            flushBytes();
            setCodePage(static_cast<int>(parameter));
            return;
        }
        if (word == "uc" && hasParameter) {
            group.unicodeSkip = static_cast<int>(qBound(qint64(0), parameter, qint64(16)));
            return;
        }
        if (isHiddenDestination(word)) {
            group.skip = true;
            return;
        }
        if (group.skip)
            return;
        // A whole control word counts as one fallback character.
        if (m_pendingSkip > 0) {
            --m_pendingSkip;
            return;
        }
        if (word == "u" && hasParameter) {
            flushBytes();
            const int unit = static_cast<int>(parameter < 0 ? parameter + 65536 : parameter);
            m_text += QChar(static_cast<char16_t>(unit & 0xFFFF));
            m_pendingSkip = group.unicodeSkip;
            return;
        }
        const QString text = textForWord(word);
        if (!text.isEmpty()) {
            flushBytes();
            m_text += text;
        }
    }

    void controlSymbol(char c, GroupState &group)
    {
        if (c == '*') {
            // An optional destination: readers that do not know it drop the whole group.
            group.skip = true;
            return;
        }
        if (c == '\'') {
            const QByteArray hex = m_rtf.mid(m_pos, 2);
            // The digits are consumed even in a hidden group or a fallback, or they would turn up
            // as text.
            m_pos += hex.size();
            bool ok = false;
            const int byte = hex.toInt(&ok, 16);
            if (!ok || group.skip)
                return;
            if (m_pendingSkip > 0) {
                --m_pendingSkip;
                return;
            }
            m_bytes.append(static_cast<char>(byte));
            return;
        }
        if (group.skip)
            return;
        if (m_pendingSkip > 0) {
            --m_pendingSkip;
            return;
        }
        switch (c) {
        case '\\':
        case '{':
        case '}':
            m_bytes.append(c);
            break;
        case '~':
            flushBytes();
            m_text += QChar(0x00A0);
            break;
        case '_':
            flushBytes();
            m_text += QChar(0x2011);
            break;
        case '\n':
        case '\r':
            flushBytes();
            m_text += QLatin1Char('\n');
            break;
        default: // \- (optional hyphen) and unknown symbols show nothing
            break;
        }
    }

    void setCodePage(int codePage)
    {
        m_codePage = codePage;
        // An unknown page number gives an invalid decoder, and flushBytes then falls back to the
        // Windows-1252 table.
        m_decoder = QStringDecoder(QByteArray("windows-" + QByteArray::number(codePage)).constData());
    }

    // Bytes of the document's code page are decoded in runs: a double-byte character spans two \'hh.
    void flushBytes()
    {
        if (m_bytes.isEmpty())
            return;
        if (m_decoder.isValid() && m_codePage != 1252) {
            m_text += m_decoder.decode(m_bytes);
            m_text += m_decoder.decode(QByteArrayView());
        } else {
            for (const char b : std::as_const(m_bytes))
                m_text += windows1252(static_cast<uchar>(b));
        }
        m_bytes.clear();
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Only a reference is kept, so the bytes must outlive the reader.
    const QByteArray &m_rtf;
    qsizetype m_pos = 0;
    int m_pendingSkip = 0;
    int m_codePage = 1252;
    QStringDecoder m_decoder;
    QByteArray m_bytes;
    QString m_text;
};

} // namespace

std::optional<QString> rtfToText(const QByteArray &rtf)
{
    // White space before the opening brace is tolerated by this test only; the reader gets the
    // bytes untrimmed.
    if (!rtf.trimmed().startsWith("{\\rtf"))
        return std::nullopt;
    return RtfReader(rtf).read();
}

} // namespace kv::host
