/*
 * Offers the project's SQL databases as tools for reading rows, inspecting the schema and writing,
 * with answers rendered as text. Each execute picks a config through the shared DbAccess, checks
 * its input, wraps one driver call in an Operation and awaits it in withDriver. What comes back is
 * a value, an outcome without one, reported as a timeout, or an exception, turned into error text
 * by describeError. dbToolsFor builds the set from the settings, and the write tool is left out in
 * read-only mode.
 */
#include "tools/db/db_tools.h"

#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "tools/db/sql_guard.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace kv {

namespace {

// Longest cell in UTF-16 units, the ellipsis included; measured after escaping, so added
// backslashes count too.
constexpr int kCellWidth = 80;

ToolArgs property(const char *type, const char *description)
{
    ToolArgs p = ToolArgs::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

const char *const kConnectionText = "Connection name; defaults to the project's first";

// An absent argument and an explicit null both mean that no connection was named, which leaves the
// choice to pick().
std::optional<QString> connectionArg(const ToolArgs &args)
{
    const auto it = args.find("connection");
    if (it == args.end() || it->is_null())
        return std::nullopt;
    return jsonText(*it);
}

QString rowsWord(qint64 n)
{
    return n == 1 ? QStringLiteral(" row") : QStringLiteral(" rows");
}

ToolMeta timedMeta(qint64 ms)
{
    ToolMeta meta;
    meta.durationMs = ms;
    return meta;
}

// Sets the timedOut flag next to the text, so a timeout can be told from other errors without
// parsing the message.
ToolResult timedOut(const QString &text)
{
    ToolMeta meta;
    meta.timedOut = true;
    return ToolResult::error(text, meta);
}

ToolResult okResult(QString content, qint64 ms)
{
    ToolResult result;
    result.content = std::move(content);
    result.meta = timedMeta(ms);
    return result;
}

// Cuts white space at the end only; leading space stays, unlike with QString::trimmed.
QString trimEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

} // namespace

// Turns one database value into text that fits a single markdown table cell. The steps are
// ordered: the type decides the text, then line breaks and bars are neutralised, and the length is
// cut last, so the limit holds for what is really printed.
QString cellText(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("NULL");
    QString text;
    switch (value.typeId()) {
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QMetaType::Double: {
        const double d = value.toDouble();
        text = QString::number(d, 'g', QLocale::FloatingPointShortest);
        // Marks whole doubles so they differ from integers: 3 becomes 3.0, while 2.5 stays.
        // Infinity, NaN and text already in exponent form are left as they are.
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 1e21 && !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        break;
    }
    case QMetaType::QByteArray:
        // Bytes are shown as hex, so 0x01 0xFF becomes \x01ff and no binary data reaches the
        // table.
        text = QStringLiteral("\\x") + QString::fromLatin1(value.toByteArray().toHex());
        break;
    default:
        text = value.toString();
    }
    // The pair goes first; replaced one by one, a CRLF would leave two spaces.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    // An unescaped bar would end the cell and shift the columns after it.
    text.replace(QLatin1Char('|'), QLatin1String("\\|"));
    if (text.size() > kCellWidth) {
        // One unit is kept free for the ellipsis: 80 units pass unchanged, while 81 become 79 plus
        // the ellipsis, 80 again.
        qsizetype keep = kCellWidth - 1;
        if (text.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        text = text.left(keep) + QStringLiteral("…");
    }
    return text;
}

// Builds a markdown table. Columns id and name with one row 1, Ann give "| id | name |",
// "|---|---|" and "| 1 | Ann |". Without rows the header and the rule remain, so the column names
// are still visible.
QString renderRows(const QueryResult &result)
{
    if (result.columns.isEmpty())
        return QStringLiteral("(no columns)");
    QString out = QStringLiteral("| ") + result.columns.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    QStringList rule;
    for (qsizetype i = 0; i < result.columns.size(); ++i)
        rule.append(QStringLiteral("---"));
    out += QLatin1Char('|') + rule.join(QLatin1Char('|')) + QStringLiteral("|\n");
    for (const auto &row : result.rows) {
        QStringList cells;
        for (const auto &value : row)
            cells.append(cellText(value));
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    return trimEnd(out);
}

DbTool::DbTool(std::shared_ptr<const DbAccess> access) : m_access(std::move(access)) {}

// Ten seconds more than the 60 that the timeout messages name, which leaves execute time to report
// the timeout itself.
std::chrono::milliseconds DbTool::timeout() const
{
    // Above the database work's own limit and its wait for the rollback.
    return std::chrono::seconds(70);
}

// db_query

QString DbQueryTool::name() const
{
    return QStringLiteral("db_query");
}

QString DbQueryTool::description() const
{
    return QStringLiteral("Run one read-only SQL statement (SELECT, SHOW, EXPLAIN, DESCRIBE, WITH) against the project "
                          "database and get a markdown table. Rows are limited (default 50, max 500).");
}

ToolArgs DbQueryTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["sql"] = property("string", "A single read-only statement");
    props["connection"] = property("string", kConnectionText);
    props["limit"] = property("integer", "Max rows (default 50, max 500); appended when the query has no LIMIT");
    ToolArgs schema = ToolArgs::object();
    schema["type"] = "object";
    schema["properties"] = props;
    // Only sql is required; execute has a fallback for a missing connection or limit.
    schema["required"] = ToolArgs::array({"sql"});
    return schema;
}

QCoro::Task<QString> DbQueryTool::permissionDetail(ToolArgs arguments) const
{
    co_return argString(arguments, "sql");
}

QCoro::Task<ToolResult> DbQueryTool::execute(ToolArgs arguments, ToolContext)
{
    // A local reference keeps the access alive across the awaits, whatever happens to the tool
    // meanwhile.
    const auto access = m_access;
    const auto config = access->pick(connectionArg(arguments));
    if (!config)
        co_return ToolResult::error(access->noConnectionMessage());
    const QString sql = argString(arguments, "sql");
    // Both guards run before withDriver, so a refused statement never gets to a driver. The second
    // one also needs the driver name, and its refusal discards the connection as well.
    if (const auto violation = SqlGuard::readOnlyViolation(sql))
        co_return ToolResult::error(*violation);
    if (const auto reach = SqlGuard::serverReach(sql, config->driver)) {
        access->discard(*config);
        co_return ToolResult::error(SqlGuard::serverReachRefusal(*reach));
    }
    // Absent or null gives 50, and so does a number that jsonInteger cannot convert. Others are
    // clamped: 0 becomes 1 and 9999 becomes 500. A value that is not a number throws out of
    // execute, since this stands outside the try below.
    int limit = 50;
    if (const auto it = arguments.find("limit"); it != arguments.end() && !it->is_null()) {
        if (!it->is_number())
            throw std::invalid_argument("limit must be a number");
        limit = int(std::clamp<qint64>(jsonInteger(*it).value_or(50), 1, 500));
    }
    const QString statement = SqlGuard::withLimit(sql, limit);
    QElapsedTimer clock;
    clock.start();
    DbOutcome<QueryResult> outcome;
    try {
        // One row past the limit tells whether rows were dropped; the rest is never read.
        const int maxRows = limit + 1;
        // A plain function, not a coroutine: it only passes on the driver's task. query takes its
        // arguments by value, so the task does not depend on these captures after the first
        // suspension.
        const DbAccess::Operation<QueryResult> query = [statement, maxRows](std::shared_ptr<DbDriver> driver,
                                                                             std::shared_ptr<DbJob> job) {
            return driver->query(statement, maxRows, job);
        };
        outcome = co_await access->withDriver(*config, query);
    } catch (const std::exception &e) {
        co_return ToolResult::error(DbAccess::describeError(e));
    }
    // Failures arrive as exceptions, so a missing value here is treated as time having run out.
    if (!outcome.value)
        co_return timedOut(QStringLiteral("Query timed out after 60s. TIMEOUT"));
    // The clock started before withDriver, so the time includes obtaining the driver and not just
    // the statement.
    const qint64 ms = clock.elapsed();
    QueryResult rows = std::move(*outcome.value);
    // With limit 50 up to 51 rows are read: 51 means cut and the last is removed, while exactly 50
    // is reported as complete.
    const bool cut = rows.rows.size() > limit;
    if (cut) {
        rows.rows.resize(limit);
        // The rest of the answer was dropped unread: its session is not reused.
        access->discard(*config);
    }
    QString content = renderRows(rows) + QStringLiteral("\n\n") + QString::number(rows.rows.size())
        + rowsWord(rows.rows.size());
    if (cut)
        content += QStringLiteral(" (cut at %1)").arg(limit);
    // Appended to the rendered rows rather than formatted together with them, so a "%1" inside a
    // cell is never taken for a placeholder. A full ending reads "50 rows (cut at 50) · 12ms ·
    // main".
    content += QStringLiteral(" · %1ms · %2").arg(ms).arg(config->name);
    co_return okResult(content, ms);
}

// db_schema

QString DbSchemaTool::name() const
{
    return QStringLiteral("db_schema");
}

QString DbSchemaTool::description() const
{
    return QStringLiteral("Inspect the project database: no table → list tables with row-count estimates; with a table "
                          "→ columns, types, nullability, keys, indexes and foreign keys.");
}

ToolArgs DbSchemaTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["table"] = property("string", "Table name; omit to list tables");
    props["connection"] = property("string", kConnectionText);
    ToolArgs schema = ToolArgs::object();
    schema["type"] = "object";
    schema["properties"] = props;
    return schema;
}

// Works in two modes chosen by the table argument: without one it lists the tables, with one it
// describes that table. Both return plain results without a duration.
QCoro::Task<ToolResult> DbSchemaTool::execute(ToolArgs arguments, ToolContext)
{
    const auto access = m_access;
    const auto config = access->pick(connectionArg(arguments));
    if (!config)
        co_return ToolResult::error(access->noConnectionMessage());
    // Trimmed first, so a name made of blanks counts as omitted and lists the tables.
    const QString table = argString(arguments, "table").trimmed();
    const QString timedOutText = QStringLiteral("Timed out. TIMEOUT");
    if (table.isEmpty()) {
        DbOutcome<QList<TableEntry>> outcome;
        try {
            const DbAccess::Operation<QList<TableEntry>> list = [](std::shared_ptr<DbDriver> driver,
                                                                   std::shared_ptr<DbJob> job) {
                return driver->tables(job);
            };
            outcome = co_await access->withDriver(*config, list);
        } catch (const std::exception &e) {
            co_return ToolResult::error(DbAccess::describeError(e));
        }
        if (!outcome.value)
            co_return timedOut(timedOutText);
        // An empty database is a normal answer, not an error.
        if (outcome.value->isEmpty()) {
            ToolResult empty;
            empty.content = QStringLiteral("No tables in %1.").arg(config->name);
            co_return empty;
        }
        QStringList lines;
        // The two-argument arg() fills both places in one pass, so a table name containing "%2"
        // stays intact. A table without an estimate shows "?".
        for (const auto &entry : *outcome.value)
            lines.append(QStringLiteral("| %1 | %2 |")
                             .arg(entry.name, entry.rows ? QString::number(*entry.rows) : QStringLiteral("?")));
        ToolResult result;
        result.content = QStringLiteral("| table | rows (est.) |\n|---|---|\n") + lines.join(QLatin1Char('\n'));
        co_return result;
    }
    // Compiled once and kept. Letters, digits, underscore, dot and dollar pass, so public.users is
    // accepted, while names with spaces, quotes or semicolons are refused before a driver is
    // asked.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.$]+$"));
    if (!plain.match(table).hasMatch())
        co_return ToolResult::error(QStringLiteral("table must be a plain identifier"));
    // Two levels of optional: the outer one is empty on a timeout, the inner one when the table
    // does not exist. They must be tested in that order, since reading the inner one needs the
    // outer.
    DbOutcome<std::optional<TableSchema>> outcome;
    try {
        const DbAccess::Operation<std::optional<TableSchema>> describe = [table](std::shared_ptr<DbDriver> driver,
                                                                                 std::shared_ptr<DbJob> job) {
            return driver->describe(table, job);
        };
        outcome = co_await access->withDriver(*config, describe);
    } catch (const std::exception &e) {
        co_return ToolResult::error(DbAccess::describeError(e));
    }
    if (!outcome.value)
        co_return timedOut(timedOutText);
    if (!*outcome.value)
        co_return ToolResult::error(QStringLiteral("No table \"%1\" in %2.").arg(table, config->name));
    // Refers into outcome, which has to stay untouched until the text is built.
    const TableSchema &schema = **outcome.value;
    QString out = QStringLiteral("Table %1\n\n| column | type | null | key | default | extra |\n"
                                 "|---|---|---|---|---|---|\n").arg(table);
    for (const auto &c : schema.columns) {
        // All six values go in with one arg() call, so a "%" sequence in a default or type is not
        // replaced by a later value. A column without a default gets an empty cell.
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                   .arg(c.name, c.type, c.nullable ? QStringLiteral("yes") : QStringLiteral("no"), c.key,
                        c.defaultValue.value_or(QString()), c.extra);
    }
    // Indexes and foreign keys get a heading only when there are some, so a bare table ends after
    // its columns.
    if (!schema.indexes.isEmpty()) {
        out += QStringLiteral("\nIndexes:\n");
        for (const auto &line : schema.indexes)
            out += QStringLiteral("  ") + line + QLatin1Char('\n');
    }
    if (!schema.foreignKeys.isEmpty()) {
        out += QStringLiteral("\nForeign keys:\n");
        for (const auto &line : schema.foreignKeys)
            out += QStringLiteral("  ") + line + QLatin1Char('\n');
    }
    ToolResult result;
    result.content = trimEnd(out);
    co_return result;
}

// db_execute

QString DbExecuteTool::name() const
{
    return QStringLiteral("db_execute");
}

QString DbExecuteTool::description() const
{
    return QStringLiteral("Run one write statement (INSERT, UPDATE, DELETE, DDL) inside a transaction; the user "
                          "confirms it first. Returns the affected-row count.");
}

ToolArgs DbExecuteTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["sql"] = property("string", "A single statement");
    props["connection"] = property("string", kConnectionText);
    ToolArgs schema = ToolArgs::object();
    schema["type"] = "object";
    schema["properties"] = props;
    schema["required"] = ToolArgs::array({"sql"});
    return schema;
}

// Ask is the only default tier, in line with the description's promise that the user confirms the
// statement first.
TierMap DbExecuteTool::defaultTiers() const
{
    return {{QString(), Tier::ask}};
}

// Puts the target in front of the statement as an SQL comment line, so whoever confirms sees which
// database it is for. When no connection matches, the SQL stands alone and execute reports the
// missing connection.
QCoro::Task<QString> DbExecuteTool::permissionDetail(ToolArgs arguments) const
{
    const QString sql = argString(arguments, "sql");
    if (const auto config = m_access->pick(connectionArg(arguments)))
        co_return QStringLiteral("-- ") + config->summary() + QLatin1Char('\n') + sql;
    co_return sql;
}

QCoro::Task<ToolResult> DbExecuteTool::execute(ToolArgs arguments, ToolContext)
{
    const auto access = m_access;
    const auto config = access->pick(connectionArg(arguments));
    if (!config)
        co_return ToolResult::error(access->noConnectionMessage());
    // The stripped text is used for every check and for the run itself, so what was checked is
    // exactly what is sent.
    const QString sql = SqlGuard::strip(argString(arguments, "sql"));
    if (sql.isEmpty())
        co_return ToolResult::error(QStringLiteral("sql is empty"));
    if (!SqlGuard::isSingleStatement(sql))
        co_return ToolResult::error(QStringLiteral("only one statement per call"));
    // Blocked unless the user's setting allows it, and tested before a driver is involved, so
    // nothing of a blocked statement runs.
    if (SqlGuard::isDestructive(sql) && !access->destructive())
        co_return ToolResult::error(QStringLiteral("DROP DATABASE / TRUNCATE are blocked. The user can turn on "
                                                   "\"destructive SQL\" in Settings → Tools → Database."));
    QElapsedTimer clock;
    clock.start();
    DbOutcome<qint64> outcome;
    try {
        const DbAccess::Operation<qint64> write = [sql](std::shared_ptr<DbDriver> driver, std::shared_ptr<DbJob> job) {
            return driver->execute(sql, job);
        };
        outcome = co_await access->withDriver(*config, write);
    } catch (const std::exception &e) {
        co_return ToolResult::error(DbAccess::describeError(e));
    }
    // Tested before the missing value below, so that a write whose fate is unknown is not reported
    // as a plain timeout. The message tells the caller it may have taken effect, which matters
    // before repeating it.
    if (outcome.end == DbOutcome<qint64>::End::unconfirmed)
        co_return timedOut(QStringLiteral("Statement timed out after 60s; it may have been committed. TIMEOUT"));
    if (!outcome.value)
        co_return timedOut(QStringLiteral("Statement timed out after 60s. TIMEOUT"));
    const qint64 ms = clock.elapsed();
    const qint64 n = *outcome.value;
    // One row in 12 ms on a connection named main reads "OK: 1 row affected · 12ms · main"; zero
    // gives "0 rows".
    co_return okResult(QStringLiteral("OK: %1%2 affected · %3ms · %4").arg(n).arg(rowsWord(n)).arg(ms).arg(config->name),
                       ms);
}

// The tools share one access object, so they see the same connections and the same destructive
// setting.
std::vector<std::shared_ptr<Tool>> dbTools(std::shared_ptr<const DbAccess> access, bool readOnly)
{
    std::vector<std::shared_ptr<Tool>> tools{std::make_shared<DbQueryTool>(access), std::make_shared<DbSchemaTool>(access)};
    if (!readOnly)
        tools.push_back(std::make_shared<DbExecuteTool>(access));
    return tools;
}

std::vector<std::shared_ptr<Tool>> dbToolsFor(const SettingsMap &settings, std::shared_ptr<const SecretStore> secrets,
                                              DbPool *pool, const std::optional<QString> &projectRoot, bool readOnly)
{
    auto configs = DbConnectionConfig::forProject(DbConnectionConfig::listFrom(settings), projectRoot);
    // Without a folder and without connections there is nothing to offer. With a folder the tools
    // are still listed, so a call can answer with noConnectionMessage.
    if (configs.isEmpty() && !projectRoot)
        return {};
    // Only the stored text "1" turns this on; any other value leaves destructive statements
    // blocked. It is read once, so a later change needs a new set of tools.
    const bool destructive = settings.value(DbKeys::destructive) == QLatin1String("1");
    return dbTools(std::make_shared<const DbAccess>(std::move(configs), std::move(secrets), pool, projectRoot,
                                                    destructive),
                   readOnly);
}

} // namespace kv
