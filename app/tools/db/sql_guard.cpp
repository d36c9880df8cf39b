/*
 * Judges SQL by its text alone, in two separate ways. The first strips leading comments, looks at
 * the first keyword and applies regular expressions to refuse writes, tell single statements apart
 * and append a LIMIT. The second, serverReach(), splits the statement into tokens once per dialect
 * reading and searches them for names that reach beyond the data. No server is asked and no state
 * is kept between calls. For both checks an empty optional means no objection.
 */
#include "tools/db/sql_guard.h"

#include <QRegularExpression>
#include <QSet>

namespace kv {

namespace {

// No Unicode or multi-line options: \b, \d and ^ keep their ASCII, single-line meaning.
const QRegularExpression &writeInBody()
{
    // \b demands whole words: updated_at does not match UPDATE, because no word boundary lies
    // before the d.
    static const QRegularExpression re(
        QStringLiteral("\\b(INSERT|UPDATE|DELETE|MERGE|ALTER|DROP|TRUNCATE|CREATE|REPLACE|GRANT|REVOKE|CALL|EXEC|"
                       "EXECUTE|LOCK|SET|ATTACH|DETACH|VACUUM)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &destructive()
{
    // \s+ also accepts line breaks between the two words. DROP TABLE is not listed, so
    // isDestructive() is false for it.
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
    // "SELECT 1;" becomes "SELECT 1", while "SELECT 1;;" keeps one semicolon and so fails
    // isSingleStatement().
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
    // Stops at the first character that is no ASCII letter: "select*" gives SELECT, while "(SELECT
    // 1)" gives no keyword.
    while (n < s.size() && s.at(n).unicode() < 128 && s.at(n).isLetter())
        ++n;
    if (n == 0)
        return std::nullopt;
    return s.left(n).toUpper();
}

bool SqlGuard::isSingleStatement(const QString &sql)
{
    // Counts semicolons without regard to quotes, so SELECT ';' is turned down as well.
    return !body(sql).contains(QLatin1Char(';'));
}

std::optional<QString> SqlGuard::readOnlyViolation(const QString &sql)
{
    const QString s = strip(sql);
    // Tested first, so that a text made of comments alone gets this message rather than the one
    // about keywords.
    if (s.isEmpty())
        return QStringLiteral("sql is empty");
    if (!isSingleStatement(s))
        return QStringLiteral("only one statement per call");
    const auto keyword = firstKeyword(s);
    if (keyword && readKeywords().contains(*keyword)) {
        // WITH can also introduce an INSERT, UPDATE or DELETE, so the first keyword does not
        // settle it and the whole text is searched.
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
    // Statements other than SELECT and WITH are left as they are, and withLimit() returns them
    // without a LIMIT.
    if (!keyword || (*keyword != QLatin1String("SELECT") && *keyword != QLatin1String("WITH")))
        return false;
    return !limitClause().match(sql).hasMatch();
}

QString SqlGuard::withLimit(const QString &sql, int limit)
{
    // body() removes the semicolon, since a LIMIT after it would start a new statement. The second
    // trimEnd drops blanks that stood before it: "SELECT 1 ;" with limit 50 becomes "SELECT 1
    // LIMIT 50".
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

namespace kv {

namespace {

// How one server family reads quotes and comments.
struct Dialect {
    bool hashComments;       // MySQL: # to the end of the line
    bool dashNeedsSpace;     // MySQL: "--" starts a comment only before white space
    bool nestedComments;     // PostgreSQL: /* /* */ */
    bool versionComments;    // MySQL: /*! … */ and /*M! … */ are code
    bool dollarQuotes;       // PostgreSQL: $tag$ … $tag$
    bool escapeStrings;      // PostgreSQL: E'…' takes backslash escapes
    bool backslashInSingle;  // backslash escapes in '…'
    bool backslashInDouble;  // backslash escapes in "…"
    bool backticks;          // MySQL: `name`
};

// PostgreSQL, also with standard_conforming_strings off; MySQL/MariaDB by default, with
// NO_BACKSLASH_ESCAPES and with ANSI_QUOTES. A statement is refused when any reading of its server
// family finds something.
constexpr Dialect kDialects[] = {
    {false, false, true, false, true, true, false, false, false},
    {false, false, true, false, true, true, true, false, false},
    {true, true, false, true, false, false, true, true, true},
    {true, true, false, true, false, false, false, false, true},
    {true, true, false, true, false, false, true, false, true},
};
// Splits kDialects: rows 0 and 1 are PostgreSQL, the rest MySQL. A new PostgreSQL row has to go
// before the MySQL ones and raise this number, or serverReach() would pick the wrong rows.
constexpr qsizetype kPostgresReadings = 2;

struct Token {
    // escapedName: PostgreSQL's U&"…", whose escapes can spell any name.
    enum class Kind { word, quotedName, escapedName, punct } kind;
    QString text;
};

bool isWordChar(QChar c)
{
    // Digits count, so numbers come out as words too. The dollar sign keeps a name like a$b in one
    // piece and stops a dollar quote from starting in the middle of it.
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

// Words, quoted names and punctuation; literals and comments are left out.
QList<Token> tokens(const QString &sql, const Dialect &d)
{
    QList<Token> out;
    const qsizetype n = sql.size();
    // Gives a null character past the end, so the look-aheads below need no bounds check of their
    // own.
    const auto at = [&sql, n](qsizetype i) { return i < n ? sql.at(i) : QChar(); };
    // Past a quoted run that began before i; a doubled quote stays inside.
    const auto skipQuoted = [&](qsizetype i, QChar quote, bool backslash) {
        while (i < n) {
            const QChar c = sql.at(i);
            // A backslash as the last character moves i to n + 1, which is why an unclosed run
            // returns n and not i.
            if (backslash && c == QLatin1Char('\\')) {
                i += 2;
            } else if (c == quote) {
                if (at(i + 1) == quote)
                    i += 2;
                else
                    return i + 1;
            } else {
                ++i;
            }
        }
        return n;
    };
    bool inVersionComment = false;
    qsizetype i = 0;
    // Branch order matters: comments, quotes and dollar quotes are tried before words and
    // punctuation, because "$" is also a word character and "-" or "/" would otherwise pass as
    // punctuation.
    while (i < n) {
        const QChar c = sql.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (c == QLatin1Char('-') && at(i + 1) == QLatin1Char('-')
                   && (!d.dashNeedsSpace || i + 2 >= n || at(i + 2).isSpace() || at(i + 2).unicode() < 32)) {
            // Where a space is needed, "1--1" does not get here: its dashes are punctuation and
            // the text after them is still examined. Without a line break the comment runs to the
            // end.
            const qsizetype nl = sql.indexOf(QLatin1Char('\n'), i);
            i = nl < 0 ? n : nl + 1;
        } else if (c == QLatin1Char('#') && d.hashComments) {
            const qsizetype nl = sql.indexOf(QLatin1Char('\n'), i);
            i = nl < 0 ? n : nl + 1;
        } else if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
            qsizetype j = i + 2;
            const bool mariaMark = at(j) == QLatin1Char('M') && at(j + 1) == QLatin1Char('!');
            if (d.versionComments && !inVersionComment && (at(j) == QLatin1Char('!') || mariaMark)) {
                j += mariaMark ? 2 : 1;
                while (j < n && at(j).isDigit())
                    ++j;
                inVersionComment = true;
                i = j;
                continue;
            }
            int depth = 1;
            while (j < n && depth > 0) {
                if (d.nestedComments && at(j) == QLatin1Char('/') && at(j + 1) == QLatin1Char('*')) {
                    ++depth;
                    j += 2;
                } else if (at(j) == QLatin1Char('*') && at(j + 1) == QLatin1Char('/')) {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            i = j;
        } else if (c == QLatin1Char('*') && at(i + 1) == QLatin1Char('/') && inVersionComment) {
            // The end of a version comment is dropped here, so its star and slash do not turn up
            // as punctuation between two words.
            inVersionComment = false;
            i += 2;
        } else if (c == QLatin1Char('\'')) {
            i = skipQuoted(i + 1, c, d.backslashInSingle);
        } else if (c == QLatin1Char('"')) {
            // Kept as a name in every dialect, although MySQL by default reads double quotes as a
            // string. For "a""b" at index 0 the end is 6, so mid(1, 4) takes a""b, which is then
            // reduced to a"b.
            const qsizetype end = skipQuoted(i + 1, c, d.backslashInDouble);
            out.append({Token::Kind::quotedName, sql.mid(i + 1, end - i - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""))});
            i = end;
        } else if (c == QLatin1Char('`') && d.backticks) {
            const qsizetype end = skipQuoted(i + 1, c, false);
            out.append({Token::Kind::quotedName, sql.mid(i + 1, end - i - 2).replace(QStringLiteral("``"), QStringLiteral("`"))});
            i = end;
        } else if (c == QLatin1Char('$') && d.dollarQuotes && !at(i + 1).isDigit()) {
            // $tag$ … $tag$, the tag possibly empty.
            qsizetype j = i + 1;
            while (j < n && (at(j).isLetterOrNumber() || at(j) == QLatin1Char('_')))
                ++j;
            if (at(j) == QLatin1Char('$')) {
                // The tag includes both dollar signs, so "$$" is the empty one and $x$ is closed
                // by $x$ alone. Without a closing tag the rest counts as literal.
                const QString tag = sql.mid(i, j - i + 1);
                const qsizetype end = sql.indexOf(tag, j + 1);
                i = end < 0 ? n : end + tag.size();
            } else {
                out.append({Token::Kind::punct, QString(c)});
                ++i;
            }
        } else if (isWordChar(c)) {
            qsizetype j = i;
            while (j < n && isWordChar(at(j)))
                ++j;
            const QString word = sql.mid(i, j - i);
            // The escapes are not decoded. The token keeps its raw text and a kind of its own, and
            // reachIn() refuses it when it is called as a function.
            if (d.escapeStrings && at(j) == QLatin1Char('&') && at(j + 1) == QLatin1Char('"')
                && word.compare(QLatin1String("U"), Qt::CaseInsensitive) == 0) {
                const qsizetype end = skipQuoted(j + 2, QLatin1Char('"'), false);
                out.append({Token::Kind::escapedName, sql.mid(i, end - i)});
                i = end;
                continue;
            }
            // The E prefix turns backslash escapes on whatever backslashInSingle says, so E'it\'s'
            // is one literal. This must precede the append below, or the string would be read by
            // the plain rule.
            if (d.escapeStrings && at(j) == QLatin1Char('\'') && word.compare(QLatin1String("E"), Qt::CaseInsensitive) == 0) {
                i = skipQuoted(j + 1, QLatin1Char('\''), true);
                continue;
            }
            out.append({Token::Kind::word, word});
            i = j;
        } else {
            out.append({Token::Kind::punct, QString(c)});
            ++i;
        }
    }
    return out;
}

// Functions that read or list the server's files, signal its processes, take locks that outlive the
// statement, reach other databases, or run SQL given as text (which would carry any of these past
// this check).
bool reachingFunction(const QString &lowerName)
{
    // Entries are lower case and the caller lowers the name first; one added in upper case would
    // not match.
    static const QSet<QString> names{
        QStringLiteral("load_file"),          QStringLiteral("get_lock"),
        QStringLiteral("release_lock"),       QStringLiteral("release_all_locks"),
        QStringLiteral("is_free_lock"),       QStringLiteral("is_used_lock"),
        QStringLiteral("pg_stat_file"),       QStringLiteral("pg_reload_conf"),
        QStringLiteral("pg_terminate_backend"), QStringLiteral("pg_cancel_backend"),
        QStringLiteral("pg_rotate_logfile"),  QStringLiteral("pg_promote"),
        QStringLiteral("pg_switch_wal"),      QStringLiteral("pg_create_restore_point"),
        QStringLiteral("pg_logdir_ls"),       QStringLiteral("lo_import"),
        QStringLiteral("lo_export"),          QStringLiteral("query_to_xml"),
        QStringLiteral("query_to_xmlschema"), QStringLiteral("query_to_xml_and_xmlschema"),
        QStringLiteral("ts_stat")};
    if (names.contains(lowerName))
        return true;
    static const QStringList prefixes{QStringLiteral("dblink"), QStringLiteral("pg_read_"), QStringLiteral("pg_ls_"),
                                      QStringLiteral("pg_file_")};
    // A prefix covers a family: pg_read_ matches pg_read_file and pg_read_binary_file alike.
    for (const QString &prefix : prefixes) {
        if (lowerName.startsWith(prefix))
            return true;
    }
    // The advisory lock functions carry that word in mid-name, as in pg_try_advisory_lock, so a
    // prefix alone would not catch them.
    return lowerName.startsWith(QLatin1String("pg_")) && lowerName.contains(QLatin1String("advisory"));
}

// Views that show the server's configuration files.
bool reachingView(const QString &lowerName)
{
    static const QSet<QString> names{QStringLiteral("pg_file_settings"), QStringLiteral("pg_hba_file_rules"),
                                     QStringLiteral("pg_ident_file_mappings")};
    return names.contains(lowerName);
}

// Returns the first finding in the statement's own spelling, ready for serverReachRefusal(), or
// nothing.
std::optional<QString> reachIn(const QList<Token> &list)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        const Token &t = list.at(i);
        if (t.kind == Token::Kind::punct)
            continue;
        const QString lower = t.text.toLower();
        const bool called = i + 1 < list.size() && list.at(i + 1).kind == Token::Kind::punct
            && list.at(i + 1).text == QLatin1String("(");
        if (called && (reachingFunction(lower) || t.kind == Token::Kind::escapedName))
            return t.text;
        // A view is read without brackets, so its name counts wherever it stands, quoted or not.
        if (reachingView(lower))
            return t.text;
        // The tests below look for keywords, and a quoted name cannot be one: a column written
        // `outfile` passes.
        if (t.kind != Token::Kind::word)
            continue;
        if (lower == QLatin1String("outfile") || lower == QLatin1String("dumpfile"))
            return QStringLiteral("INTO ") + t.text;
        const QString next = i + 1 < list.size() && list.at(i + 1).kind == Token::Kind::word
            ? list.at(i + 1).text.toLower()
            : QString();
        // LOAD has to be directly followed by DATA or XML, so a column called load is no finding.
        if (lower == QLatin1String("load") && (next == QLatin1String("data") || next == QLatin1String("xml")))
            return t.text + QLatin1Char(' ') + list.at(i + 1).text;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> SqlGuard::serverReach(const QString &sql, const QString &driver)
{
    // "postgres" tries rows 0 and 1, "mysql" rows 2 to 4. Any other driver name gets all five
    // readings.
    qsizetype first = 0, last = std::size(kDialects);
    if (driver == QLatin1String("postgres"))
        last = kPostgresReadings;
    else if (driver == QLatin1String("mysql"))
        first = kPostgresReadings;
    for (qsizetype i = first; i < last; ++i) {
        // One reading with a finding is enough. Session settings decide how the server reads
        // quotes and backslashes, and they are not known here.
        if (auto found = reachIn(tokens(sql, kDialects[i])))
            return found;
    }
    return std::nullopt;
}

QString SqlGuard::serverReachRefusal(const QString &what)
{
    // what is meant to be the text serverReach() found, so a result of "INTO outfile" reads
    // "db_query does not run INTO outfile".
    return QStringLiteral("db_query does not run %1: it reaches the database server's files, processes, locks or "
                          "other databases, beyond the data. Query the tables instead.")
        .arg(what);
}

} // namespace kv
