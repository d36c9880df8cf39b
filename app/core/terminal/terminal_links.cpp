#include "core/terminal/terminal_links.h"

#include <QRegularExpression>

namespace kv {

namespace {

// Written out because PCRE2's \s is ASCII-only and the links must stop at every white space a
// browser's \s knows. Unicode properties stay off, so \b and \d stay ASCII.
#define KV_LINK_CHAR R"([^\s\x{00A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}<>"'\x60])"

const QRegularExpression &linkPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "https?://" KV_LINK_CHAR "+"
        "|\\b(?:localhost|127\\.0\\.0\\.1|0\\.0\\.0\\.0|\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}):\\d{1,5}(?:/" KV_LINK_CHAR "*)?"
        "|\\bwww\\." KV_LINK_CHAR "+"));
    return pattern;
}

#undef KV_LINK_CHAR

bool trailsProse(QChar c)
{
    static const QString trailing = QStringLiteral(".,;:)]}>\"'`");
    return trailing.contains(c);
}

} // namespace

QString normaliseLink(const QString &text)
{
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        return text;
    return QStringLiteral("http://") + text;
}

std::optional<QString> linkAt(const QString &line, int column)
{
    if (column < 0 || column >= line.size())
        return std::nullopt;
    auto matches = linkPattern().globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch m = matches.next();
        const qsizetype start = m.capturedStart();
        qsizetype end = m.capturedEnd();
        while (end > start && trailsProse(line.at(end - 1)))
            --end;
        if (end > start && start <= column && column < end)
            return normaliseLink(line.mid(start, end - start));
    }
    return std::nullopt;
}

} // namespace kv
