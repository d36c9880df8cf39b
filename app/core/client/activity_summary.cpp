/*
 * Condenses running text into a short status phrase of at most ten words. The end of the text is
 * stripped of markup and split into sentences, the last complete one is chosen, and its list
 * marker and closing punctuation give way to an ellipsis.
 */
#include "core/client/activity_summary.h"

#include <QRegularExpression>
#include <QStringList>

namespace kv {

namespace {

constexpr int kTail = 1200;
constexpr int kMinSentence = 4;
constexpr int kMaxWords = 10;

QString clean(QString text)
{
    static const QRegularExpression fence(QStringLiteral("```[\\s\\S]*?```"));
    static const QRegularExpression inlineCode(QStringLiteral("`([^`]*)`"));
    static const QRegularExpression markup(QStringLiteral("[*_#>]+"));
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    // Fences go before inline code, whose pattern would otherwise pair up the fence's own
    // backticks. Line breaks outside fences survive, as the caller splits on them.
    text.replace(fence, QStringLiteral(" "));
    text.replace(inlineCode, QStringLiteral("\\1"));
    text.remove(markup);
    text.replace(link, QStringLiteral("\\1"));
    text.replace(blanks, QStringLiteral(" "));
    return text;
}

QString trimRight(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

} // namespace

std::optional<QString> activitySummary(const QString &text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    // Only the last 1200 characters are cleaned, so the cost stays bounded however long the text
    // grows.
    const QString cleaned = clean(text.size() > kTail ? text.right(kTail) : text);

    static const QRegularExpression boundary(QStringLiteral("(?<=[.!?])\\s+|\\n+"));
    QStringList sentences;
    for (const QString &piece : cleaned.split(boundary)) {
        const QString s = piece.trimmed();
        if (s.size() >= kMinSentence)
            sentences.append(s);
    }
    if (sentences.isEmpty())
        return std::nullopt;

    const QString tail = trimRight(cleaned);
    const bool finished = (!tail.isEmpty() && QStringLiteral(".!?:").contains(tail.back()))
                          || cleaned.endsWith(QLatin1Char('\n'));
    // While the text still grows, its last sentence is unfinished: show the one before.
    QString sentence = sentences.size() == 1 || finished ? sentences.last() : sentences.at(sentences.size() - 2);

    static const QRegularExpression listMarker(QStringLiteral("^\\s*(?:[-*\u2022]\\s+|\\d+[.)]\\s+)"));
    sentence.remove(listMarker);

    QStringList words = sentence.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() > kMaxWords)
        words = words.mid(0, kMaxWords);
    QString phrase = words.join(QLatin1Char(' '));
    static const QRegularExpression trailingPunctuation(QStringLiteral("[,;:.!?]+$"));
    phrase.remove(trailingPunctuation);
    // A sentence of nothing but punctuation, such as "....", passes the length test but is empty
    // by now.
    if (phrase.isEmpty())
        return std::nullopt;
    return phrase.left(1).toUpper() + phrase.mid(1) + QChar(0x2026);
}

} // namespace kv
