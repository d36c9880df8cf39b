#include "tools/db/sql_guard.h"

#include <QRegularExpression>
#include <QSet>

namespace kv {

namespace {

// No Unicode or multi-line options: \b, \d and ^ keep their ASCII, single-line meaning.
const QRegularExpression &writeInBody()
{
    static const QRegularExpression re(
        QStringLiteral("\\b(INSERT|UPDATE|DELETE|MERGE|ALTER|DROP|TRUNCATE|CREATE|REPLACE|GRANT|REVOKE|CALL|EXEC|"
                       "EXECUTE|LOCK|SET|ATTACH|DETACH|VACUUM)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &destructive()
{
    static const QRegularExpression re(QStringLiteral("\\b(DROP\\s+DATABASE|DROP\\s+SCHEMA|TRUNCATE)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &limitClause()
{
    static const QRegularExpression re(QStringLiteral("\\bLIMIT\\s+\\d+"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QSet<QString> &readKeywords()
{
    static const QSet<QString> words{QStringLiteral("SELECT"),   QStringLiteral("SHOW"), QStringLiteral("EXPLAIN"),
                                     QStringLiteral("DESCRIBE"), QStringLiteral("DESC"), QStringLiteral("WITH"),
                                     QStringLiteral("PRAGMA")};
    return words;
}

QString trimEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

QString trimStart(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

// The stripped statement without trailing white space and one trailing semicolon.
QString body(const QString &sql)
{
    QString s = trimEnd(SqlGuard::strip(sql));
    if (s.endsWith(QLatin1Char(';')))
        s.chop(1);
    return s;
}

} // namespace

QString SqlGuard::strip(const QString &sql)
{
    QString s = sql.trimmed();
    for (;;) {
        if (s.startsWith(QLatin1String("--"))) {
            const qsizetype nl = s.indexOf(QLatin1Char('\n'));
            s = nl < 0 ? QString() : s.mid(nl + 1);
        } else if (s.startsWith(QLatin1String("/*"))) {
            const qsizetype end = s.indexOf(QLatin1String("*/"), 2);
            s = end < 0 ? QString() : s.mid(end + 2);
        } else {
            return s;
        }
        s = trimStart(s);
    }
}

std::optional<QString> SqlGuard::firstKeyword(const QString &sql)
{
    const QString s = strip(sql);
    qsizetype n = 0;
    while (n < s.size() && s.at(n).unicode() < 128 && s.at(n).isLetter())
        ++n;
    if (n == 0)
        return std::nullopt;
    return s.left(n).toUpper();
}

bool SqlGuard::isSingleStatement(const QString &sql)
{
    return !body(sql).contains(QLatin1Char(';'));
}

std::optional<QString> SqlGuard::readOnlyViolation(const QString &sql)
{
    const QString s = strip(sql);
    if (s.isEmpty())
        return QStringLiteral("sql is empty");
    if (!isSingleStatement(s))
        return QStringLiteral("only one statement per call");
    const auto keyword = firstKeyword(s);
    if (keyword && readKeywords().contains(*keyword)) {
        if (*keyword == QLatin1String("WITH") && writeInBody().match(s).hasMatch())
            return QStringLiteral("db_query is read-only: this WITH statement contains a write. Use db_execute.");
        if (*keyword == QLatin1String("PRAGMA") && s.contains(QLatin1Char('=')))
            return QStringLiteral("db_query is read-only: PRAGMA assignments are writes.");
        return std::nullopt;
    }
    return QStringLiteral("db_query is read-only: statements must start with SELECT, SHOW, EXPLAIN, DESCRIBE or WITH "
                          "(got %1). Use db_execute for writes.")
        .arg(keyword.value_or(QStringLiteral("?")));
}

bool SqlGuard::wantsLimit(const QString &sql)
{
    const auto keyword = firstKeyword(sql);
    if (!keyword || (*keyword != QLatin1String("SELECT") && *keyword != QLatin1String("WITH")))
        return false;
    return !limitClause().match(sql).hasMatch();
}

QString SqlGuard::withLimit(const QString &sql, int limit)
{
    const QString s = trimEnd(body(sql));
    if (wantsLimit(s))
        return s + QStringLiteral(" LIMIT ") + QString::number(limit);
    return s;
}

bool SqlGuard::isDestructive(const QString &sql)
{
    return destructive().match(strip(sql)).hasMatch();
}

} // namespace kv
