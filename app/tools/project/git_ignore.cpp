/*
 * Turns ignore lines into regular expressions once and then tests project-relative paths against
 * them. The constructor strips the "!" and the outer slashes of each line into flags, and
 * toExpression translates the rest. A test runs through the rules in order, for the path and its
 * ancestor folders, so the order of the lines decides the result.
 */
#include "tools/project/git_ignore.h"

namespace kv {

namespace {

QString toExpression(const QString &pattern, bool anchored)
{
    QString out = QStringLiteral("^");
    if (!anchored)
        out += QStringLiteral("(?:.*/)?");
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'*') {
            if (i + 1 < pattern.size() && pattern.at(i + 1) == u'*') {
                out += QStringLiteral(".*");
                ++i;
                if (i + 1 < pattern.size() && pattern.at(i + 1) == u'/')
                    ++i;
            } else {
                out += QStringLiteral("[^/]*");
            }
        } else if (c == u'?') {
            out += QStringLiteral("[^/]");
        } else {
            out += QRegularExpression::escape(QString(c));
        }
    }
    out += u'$';
    return out;
}

bool matchesWhole(const QRegularExpression &re, const QString &text)
{
    return re.match(text).hasMatch();
}

} // namespace

GitIgnore::GitIgnore(const QStringList &lines)
{
    for (QString line : lines) {
        // This also removes the "\r" of files with CRLF line ends, which are split at "\n" only.
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        Rule rule;
        // "!" has to go first, or the leading slash of "!/keep" would not be seen below.
        if (line.startsWith(u'!')) {
            rule.negated = true;
            line.remove(0, 1);
        }
        // Removed before the anchor test: "build/" stays unanchored, while "src/gen/" is anchored
        // by its inner slash.
        if (line.endsWith(u'/')) {
            rule.dirOnly = true;
            line.chop(1);
        }
        bool anchored = false;
        if (line.startsWith(u'/')) {
            anchored = true;
            line.remove(0, 1);
        } else {
            anchored = line.contains(u'/');
        }
        // anchoredPattern: a bare "$" would also match before a final line feed.
        rule.expression = QRegularExpression(QRegularExpression::anchoredPattern(toExpression(line, anchored)));
        rule.expression.optimize();
        m_rules.append(std::move(rule));
    }
}

const QStringList &GitIgnore::builtInPatterns()
{
    static const QStringList patterns{
        QStringLiteral(".git/"),        QStringLiteral("node_modules/"), QStringLiteral("build/"),
        QStringLiteral("dist/"),        QStringLiteral("out/"),          QStringLiteral(".dart_tool/"),
        QStringLiteral("Pods/"),        QStringLiteral(".gradle/"),      QStringLiteral("target/"),
        QStringLiteral("__pycache__/"), QStringLiteral(".venv/"),        QStringLiteral("venv/"),
        QStringLiteral(".idea/"),       QStringLiteral(".vscode/"),      QStringLiteral("DerivedData/"),
        QStringLiteral(".next/"),       QStringLiteral(".cache/"),       QStringLiteral("coverage/"),
        QStringLiteral("*.lock"),       QStringLiteral(".DS_Store"),
    };
    return patterns;
}

bool GitIgnore::isIgnored(const QString &relativePath, bool isDirectory) const
{
    if (m_rules.isEmpty())
        return false;
    // The proper ancestors: the first 1 … n-1 segments.
    QStringList ancestors;
    // "a/b/c" gives "a" and "a/b"; indexOf returns -1 after the last slash and ends the loop.
    for (qsizetype i = relativePath.indexOf(u'/'); i > 0; i = relativePath.indexOf(u'/', i + 1))
        ancestors.append(relativePath.left(i));

    const auto ancestorMatches = [&](const QRegularExpression &re) {
        for (const QString &a : ancestors)
            if (matchesWhole(re, a))
                return true;
        return false;
    };

    bool ignored = false;
    for (const Rule &rule : m_rules) {
        bool applies = false;
        // A folder rule reaches a file through its ancestors: "build/" covers "build/x.o", but not
        // a plain file named "build".
        if (rule.dirOnly && !isDirectory)
            applies = ancestorMatches(rule.expression);
        else
            applies = matchesWhole(rule.expression, relativePath) || ancestorMatches(rule.expression);
        // No early exit: with "*.log" and then "!keep.log", "keep.log" is first ignored and then
        // taken back.
        if (applies)
            ignored = !rule.negated;
    }
    return ignored;
}

} // namespace kv
