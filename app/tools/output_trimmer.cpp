#include "tools/output_trimmer.h"

#include <QRegularExpression>

#include <algorithm>

namespace kv {

namespace {

const QRegularExpression &escapePattern()
{
    static const QRegularExpression re(QStringLiteral(R"(\x1B(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1B]*(?:\x07|\x1B\\)|[@-Z\\-_]))"));
    return re;
}

void dropTrailingBlanks(QString &out)
{
    qsizetype n = out.size();
    while (n > 0 && out.at(n - 1) != QLatin1Char('\n') && out.at(n - 1).isSpace())
        --n;
    out.truncate(n);
}

} // namespace

QString OutputTrimmer::clean(const QString &text)
{
    QString input = text;
    if (input.contains(QChar(0x1B)))
        input.remove(escapePattern());

    // One pass for line endings, trailing blanks and blank-line runs.
    QString out;
    out.reserve(input.size());
    const QChar *p = input.constData();
    const qsizetype n = input.size();
    for (qsizetype i = 0; i < n; ++i) {
        QChar c = p[i];
        if (c == QLatin1Char('\r')) {
            if (i + 1 < n && p[i + 1] == QLatin1Char('\n'))
                continue; // the LF that follows ends the line
            c = QLatin1Char('\n');
        }
        if (c == QLatin1Char('\n')) {
            dropTrailingBlanks(out);
            const qsizetype len = out.size();
            if (len >= 2 && out.at(len - 1) == QLatin1Char('\n') && out.at(len - 2) == QLatin1Char('\n'))
                continue;
        }
        out.append(c);
    }
    dropTrailingBlanks(out);
    return out.trimmed();
}

TrimResult OutputTrimmer::trim(const QString &text) const
{
    return trimCleaned(clean(text));
}

TrimResult OutputTrimmer::trimCleaned(QString cleaned) const
{
    const qsizetype length = cleaned.size();
    if (m_cap >= length)
        return {std::move(cleaned), false};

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
        const qsizetype headEnd = i > 0 ? pos - 1 : 0;

        // Tail: whole lines from the end, never reaching line i.
        qsizetype end = length, tailSum = 0, j = lineCount - 1;
        while (j > i) {
            const qsizetype start = cleaned.lastIndexOf(lf, end - 1) + 1;
            const qsizetype cost = end - start + 1;
            if (tailSum + cost > tail)
                break;
            tailSum += cost;
            end = start - 1;
            --j;
        }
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

    const qsizetype omitted = length - head - tail;
    QString out;
    out.reserve(head + tail + 40);
    out.append(QStringView(cleaned).left(head));
    out.append(QStringLiteral("\n[… ") + QString::number(omitted) + QStringLiteral(" chars omitted …]\n"));
    out.append(QStringView(cleaned).right(tail));
    return {std::move(out), true};
}

} // namespace kv
