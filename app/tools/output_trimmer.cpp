/*
 * Cleans text output and shortens it to a character cap. Terminal escapes go first, then line
 * endings, trailing blanks and runs of blank lines are normalised, and only the result is measured
 * against the cap. Text over the cap keeps its beginning and end around a marker that says how
 * much was left out, by whole lines where there are enough of them, else by characters.
 */
#include "tools/output_trimmer.h"

#include <algorithm>

namespace kv {

namespace {

bool between(ushort c, ushort lo, ushort hi)
{
    return c >= lo && c <= hi;
}

// Removes every match of \x1B(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1B]*(?:\x07|\x1B\\)|[@-Z\\-_]), left to right.
// A hand-written scan: the regular expression costs about a microsecond per match, and coloured
// build output has hundreds of thousands of them.
QString withoutEscapes(const QString &text)
{
    const QChar *p = text.constData();
    const qsizetype n = text.size();
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const qsizetype esc = text.indexOf(QChar(0x1B), i);
        if (esc < 0) {
            out.append(QStringView(p + i, n - i));
            break;
        }
        out.append(QStringView(p + i, esc - i));
        qsizetype end = -1; // index after the match
        if (esc + 1 < n) {
            const ushort next = p[esc + 1].unicode();
            // For "\x1B[31m" the first loop passes "31", the second nothing, and "m" ends the
            // match. Without a valid final character there is no match, as "[" is not a
            // two-character escape.
            if (next == '[') {
                qsizetype j = esc + 2;
                while (j < n && between(p[j].unicode(), 0x30, 0x3F))
                    ++j;
                while (j < n && between(p[j].unicode(), 0x20, 0x2F))
                    ++j;
                if (j < n && between(p[j].unicode(), 0x40, 0x7E))
                    end = j + 1;
            } else if (next == ']') {
                // The sequence ends at BEL, or at ESC followed by a backslash. If neither closes
                // it, only ESC and "]" are removed and the rest stays as text.
                qsizetype j = esc + 2;
                while (j < n && p[j].unicode() != 0x07 && p[j].unicode() != 0x1B)
                    ++j;
                if (j < n && p[j].unicode() == 0x07)
                    end = j + 1;
                else if (j + 1 < n && p[j].unicode() == 0x1B && p[j + 1] == QLatin1Char('\\'))
                    end = j + 2;
                else
                    end = esc + 2; // "]" is also a two-character escape
            } else if (between(next, 0x40, 0x5A) || between(next, 0x5C, 0x5F)) {
                end = esc + 2;
            }
        }
        // No match: the ESC itself is kept and the scan resumes right after it, so it always moves
        // forward.
        if (end < 0) {
            out.append(p[esc]);
            i = esc + 1;
        } else {
            i = end;
        }
    }
    return out;
}

} // namespace

QString OutputTrimmer::stripEscapes(const QString &text)
{
    return text.contains(QChar(0x1B)) ? withoutEscapes(text) : text;
}

QString OutputTrimmer::clean(const QString &text)
{
    // Must come first: blanks before a colour reset only become trailing blanks once the escape is
    // gone.
    const QString input = stripEscapes(text);

    // One pass for line endings, trailing blanks and blank-line runs, written in place.
    QString out(input.size(), Qt::Uninitialized);
    // Each input character writes at most one, so len never passes the read position and the
    // buffer cannot overflow.
    QChar *w = out.data();
    qsizetype len = 0;
    const auto dropTrailingBlanks = [&] {
        while (len > 0 && w[len - 1] != QLatin1Char('\n') && w[len - 1].isSpace())
            --len;
    };
    const QChar *p = input.constData();
    const qsizetype n = input.size();
    for (qsizetype i = 0; i < n; ++i) {
        QChar c = p[i];
        if (c == QLatin1Char('\r')) {
            if (i + 1 < n && p[i + 1] == QLatin1Char('\n'))
                continue; // the LF that follows ends the line
            // A lone CR becomes a line break, so "50%\r100%" gives two lines.
            c = QLatin1Char('\n');
        }
        if (c == QLatin1Char('\n')) {
            // Runs before the test below, so a line of blanks counts as empty. "a\n\n\n\nb"
            // becomes "a\n\nb": at most one blank line in a row survives.
            dropTrailingBlanks();
            if (len >= 2 && w[len - 1] == QLatin1Char('\n') && w[len - 2] == QLatin1Char('\n'))
                continue;
        }
        w[len++] = c;
    }
    dropTrailingBlanks();
    // Cuts off the part of the buffer that was never written.
    out.truncate(len);
    return out.trimmed();
}

TrimResult OutputTrimmer::trim(const QString &text) const
{
    return trimCleaned(clean(text));
}

// Expects text from clean(), since it splits on LF alone.
TrimResult OutputTrimmer::trimCleaned(QString cleaned) const
{
    const qsizetype length = cleaned.size();
    if (m_cap >= length)
        return {std::move(cleaned), false};

    // 60% goes to the head and the rest, less 60 characters reserved for the marker, to the tail.
    // A cap of 1000 gives 600 and 340; a cap of 100 gives 60 and 0.
    const qsizetype head = static_cast<qsizetype>(m_cap * 0.6);
    const qsizetype tail = std::max<qsizetype>(0, m_cap - head - 60);
    const QChar lf = QLatin1Char('\n');
    const qsizetype lineCount = cleaned.count(lf) + 1;

    if (lineCount >= 4) {
        // Head: whole lines while the running sum of (length + 1) stays within the head budget.
        qsizetype pos = 0, sum = 0, i = 0;
        while (i < lineCount) {
            qsizetype end = cleaned.indexOf(lf, pos);
            if (end < 0)
                end = length;
            const qsizetype cost = end - pos + 1;
            if (sum + cost > head)
                break;
            sum += cost;
            ++i;
            pos = end + 1;
        }
        // Stops before the LF that ends the last kept line, as the marker brings its own. It is 0
        // when even the first line exceeds the budget.
        const qsizetype headEnd = i > 0 ? pos - 1 : 0;

        // Tail: whole lines from the end, never reaching line i.
        qsizetype end = length, tailSum = 0, j = lineCount - 1;
        // j > i keeps the tail clear of the head and j at 1 or more, so a LF always precedes line
        // j.
        while (j > i) {
            const qsizetype start = cleaned.lastIndexOf(lf, end - 1) + 1;
            const qsizetype cost = end - start + 1;
            if (tailSum + cost > tail)
                break;
            tailSum += cost;
            end = start - 1;
            --j;
        }
        // Lines i to j are dropped. With 20 lines of 99 characters and a cap of 1000, i is 6 and j
        // is 16, so 11 are omitted and 6 + 3 stay.
        const qsizetype omitted = j - i + 1;
        if (omitted < 1)
            return {std::move(cleaned), false};
        const QStringView tailText = j < lineCount - 1 ? QStringView(cleaned).mid(end + 1) : QStringView();
        QString out;
        out.reserve(headEnd + tailText.size() + 40);
        out.append(QStringView(cleaned).left(headEnd));
        out.append(QStringLiteral("\n[… ") + QString::number(omitted) + QStringLiteral(" lines omitted …]\n"));
        out.append(tailText);
        return {std::move(out), true};
    }

    // With fewer than four lines the cut may fall inside a line. 5000 characters and a cap of 1000
    // leave out 5000 - 600 - 340 = 4060.
    const qsizetype omitted = length - head - tail;
    QString out;
    out.reserve(head + tail + 40);
    out.append(QStringView(cleaned).left(head));
    out.append(QStringLiteral("\n[… ") + QString::number(omitted) + QStringLiteral(" chars omitted …]\n"));
    out.append(QStringView(cleaned).right(tail));
    return {std::move(out), true};
}

} // namespace kv
