/*
 * Runs SQL on a PostgreSQL server through libpq and turns the answers into QueryResult,
 * TableSchema and similar values. Opening a session makes it read-only by default; query() and
 * execute() then begin their own transactions, while select() relies on that default. query()
 * tries a server-side cursor for bounded reads and otherwise streams the rows one by one. A failed
 * result that is to be reported goes to fail(), which frees it and throws a DbError. cancel()
 * works on a separate handle under a lock, and after close() a null m_conn makes further
 * statements throw.
 */
#include "tools/db/postgres_driver.h"

#include "tools/db/db_connection_config.h"
#include "tools/db/sql_guard.h"

#include <libpq-fe.h>

namespace kv {

namespace {

// PostgreSQL's built-in types have fixed OIDs, so they can be constants. User-defined types get
// theirs when created and end up in the default branch of valueOf().
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701;

// Frees a PGresult at the end of the scope, so an exception while rows are copied leaks nothing.
// Wrap a result only after its status has been checked: fail() clears what it is given, and a
// second PQclear would free it twice. Copying is off for the same reason.
struct Result {
    PGresult *res;
    explicit Result(PGresult *r) : res(r) {}
    ~Result() { PQclear(res); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
};

// Depends on text-format results, which is what PQexec, PQsendQuery and a PQexecParams result
// format of 0 deliver. The bytes are copied into Qt types, so the value outlives PQclear.
QVariant valueOf(const PGresult *res, int row, int column)
{
    // NULL has to be asked for separately, because PQgetvalue gives an empty string for it too. It
    // becomes an invalid QVariant.
    if (PQgetisnull(res, row, column))
        return {};
    const char *raw = PQgetvalue(res, row, column);
    const int length = PQgetlength(res, row, column);
    switch (PQftype(res, column)) {
    case kBool:
        return raw[0] == 't';
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
        // One signed 64-bit type holds them all, even an oid, which is unsigned 32 bits and could
        // overflow an int.
        return QVariant::fromValue<qlonglong>(QByteArray(raw, length).toLongLong());
    case kFloat4:
    case kFloat8: {
        bool ok = false;
        const double value = QByteArray(raw, length).toDouble(&ok);
        if (ok)
            return value;
        return QString::fromUtf8(raw, length); // NaN, Infinity
    }
    case kBytea: {
        size_t size = 0;
        // libpq allocates the decoded bytes, so they go back through PQfreemem once QByteArray has
        // copied them. The size is passed along because the data may contain zero bytes.
        unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(raw), &size);
        QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return data;
    }
    default:
        // Types without a case, such as numeric or timestamp, keep the server's own text, so a
        // numeric does not lose digits to a double.
        return QString::fromUtf8(raw, length);
    }
}

QStringList columnsOf(const PGresult *res)
{
    QStringList columns;
    for (int i = 0; i < PQnfields(res); ++i)
        columns.append(QString::fromUtf8(PQfname(res, i)));
    return columns;
}

QVariantList rowOf(const PGresult *res, int row)
{
    QVariantList values;
    values.reserve(PQnfields(res));
    for (int i = 0; i < PQnfields(res); ++i)
        values.append(valueOf(res, row, i));
    return values;
}

// The server's words without the severity the message opens with ("ERROR:  "): callers put their own
// "Error: " in front. The severity may be localised, so the result's own field names it when there is one.
QString messageOf(PGconn *conn, const PGresult *res)
{
    // The result's own text comes first: the connection's message belongs to the latest command,
    // which may by now be the ROLLBACK sent after the failure.
    const char *text = res ? PQresultErrorMessage(res) : nullptr;
    if (!text || !*text)
        text = PQerrorMessage(conn);
    QString message = QString::fromUtf8(text).trimmed();
    QStringList severities{QStringLiteral("ERROR"), QStringLiteral("FATAL"), QStringLiteral("PANIC")};
    if (const char *severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr; severity && *severity)
        severities.prepend(QString::fromUtf8(severity));
    for (const QString &severity : severities) {
        // For "ERROR:  no such table" the severity has 5 characters, so mid(6) cuts the colon as
        // well and trimmed() removes the two blanks.
        if (message.startsWith(severity + QLatin1Char(':')))
            return message.mid(severity.size() + 1).trimmed();
    }
    return message;
}

} // namespace

// The cancel handle is taken at once, so cancel() does not have to touch m_conn while a statement
// is running on it.
PostgresDriver::PostgresDriver(PGconn *conn) : m_conn(conn), m_cancel(PQgetCancel(conn)) {}

PostgresDriver::~PostgresDriver()
{
    close();
}

std::unique_ptr<PostgresDriver> PostgresDriver::open(const DbConnectionConfig &config, const QString &password)
{
    // These byte arrays must live until PQconnectdbParams returns, as the value list holds bare
    // pointers into them. PostgreSQL reads a bare statement_timeout as milliseconds, so a limit
    // count of 30 goes out as 30000.
    const QByteArray host = config.host.toUtf8(), port = QByteArray::number(config.effectivePort()),
                     database = config.database.toUtf8(), user = config.user.toUtf8(), secret = password.toUtf8(),
                     timeout = QByteArray::number(qint64(kStatementLimit.count()) * 1000);
    const QByteArray options = "-c statement_timeout=" + timeout;
    // TLS when the server offers it; expand_dbname stays off so a database name is never read as settings.
    std::vector<const char *> keys{"host", "port", "user", "password", "sslmode", "connect_timeout",
                                   "application_name", "client_encoding", "options"};
    std::vector<const char *> values{host.constData(), port.constData(), user.constData(), secret.constData(),
                                     "prefer", "10", "korvane", "UTF8", options.constData()};
    if (!database.isEmpty()) {
        keys.push_back("dbname");
        values.push_back(database.constData());
    }
    // keys and values are parallel lists that libpq reads up to the null key, so an entry added to
    // one needs its partner at the same position in the other.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!conn)
        throw DbError(QStringLiteral("out of memory"));
    // A failed attempt still returns an object that PQfinish must release. The message lives
    // inside it and is copied first.
    if (PQstatus(conn) != CONNECTION_OK) {
        const QString message = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        PQfinish(conn);
        throw DbError(message);
    }
    // Server notices ("table does not exist, skipping") are no output of ours.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    // From here the driver owns the connection, so if the SET below throws, its destructor closes
    // it.
    std::unique_ptr<PostgresDriver> driver(new PostgresDriver(conn));
    driver->command("SET default_transaction_read_only = on");
    return driver;
}

// Takes over the result, which may be null, and ends by throwing. Message and state are read
// before PQclear frees the memory they lie in.
void PostgresDriver::fail(PGresult *result)
{
    const QString message = messageOf(m_conn, result);
    DbError::Kind kind = DbError::Kind::failed;
    if (PQstatus(m_conn) == CONNECTION_BAD)
        kind = DbError::Kind::lost;
    else if (result) {
        // 57014 is the state PostgreSQL reports for a cancelled statement, and running into
        // statement_timeout yields it as well.
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (state && qstrcmp(state, "57014") == 0)
            kind = DbError::Kind::cancelled;
    }
    PQclear(result);
    throw DbError(message, kind);
}

// For statements whose rows nobody needs. The null check also covers query() and execute(), since
// both start with a BEGIN sent through here.
void PostgresDriver::command(const char *sql)
{
    if (!m_conn)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    PGresult *res = PQexec(m_conn, sql);
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(res);
    PQclear(res);
}

// Expects the transaction query() has opened. It returns rows with that transaction still open, or
// nothing with a fresh one begun, so the caller goes on inside a READ ONLY transaction either way.
std::optional<QueryResult> PostgresDriver::throughCursor(const QString &sql, int maxRows)
{
    // The extended protocol takes one statement only, so nothing can ride along after the query.
    const QByteArray declare = "DECLARE kv_rows NO SCROLL CURSOR FOR " + sql.toUtf8();
    PGresult *res = PQexecParams(m_conn, declare.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
        const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        // A cancelled or lost statement must not reach the fallback, which would send the query
        // again. The ROLLBACK precedes fail() because that throws, and res keeps its own error
        // text meanwhile.
        if (PQstatus(m_conn) == CONNECTION_BAD || (state && qstrcmp(state, "57014") == 0)) {
            if (PQstatus(m_conn) != CONNECTION_BAD)
                PQclear(PQexec(m_conn, "ROLLBACK"));
            fail(res);
        }
        PQclear(res);
        // Not a query a cursor can hold (or a failing one): the plain way reports it.
        command("ROLLBACK");
        command("BEGIN READ ONLY");
        return std::nullopt;
    }
    PQclear(res);
    // A maxRows of 100 sends FETCH FORWARD 100. The cursor needs no CLOSE, as it ends with the
    // transaction.
    const QByteArray fetch = "FETCH FORWARD " + QByteArray::number(maxRows) + " FROM kv_rows";
    res = PQexec(m_conn, fetch.constData());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        if (PQstatus(m_conn) != CONNECTION_BAD)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        fail(res);
    }
    Result owned(res);
    QueryResult result;
    result.columns = columnsOf(res);
    for (int r = 0; r < PQntuples(res); ++r)
        result.rows.append(rowOf(res, r));
    return result;
}

QueryResult PostgresDriver::query(const QString &sql, std::optional<int> maxRows)
{
    command("BEGIN READ ONLY");
    // A cursor makes the server produce only the rows asked for.
    const auto keyword = SqlGuard::firstKeyword(sql);
    // Statements such as SHOW and EXPLAIN cannot be declared as a cursor, and without maxRows
    // there is nothing to bound, so both go straight to streaming.
    if (maxRows && keyword && (*keyword == QLatin1String("SELECT") || *keyword == QLatin1String("WITH")
                               || *keyword == QLatin1String("VALUES") || *keyword == QLatin1String("TABLE"))) {
        if (auto rows = throughCursor(sql, *maxRows)) {
            command("ROLLBACK");
            return std::move(*rows);
        }
    }
    QueryResult result;
    PGresult *failure = nullptr;
    bool stopped = false;
    if (!PQsendQuery(m_conn, sql.toUtf8().constData())) {
        const QString message = messageOf(m_conn, nullptr);
        const bool lost = PQstatus(m_conn) == CONNECTION_BAD;
        if (!lost)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        throw DbError(message, lost ? DbError::Kind::lost : DbError::Kind::failed);
    }
    // Must come right after the send and before the first PQgetResult, or libpq would gather the
    // whole result in memory.
    PQsetSingleRowMode(m_conn);
    // Rows arrive one by one; past maxRows the server is told to stop and the rest is dropped.
    bool cancelSent = false;
    // Null marks the end of the command. An error can still arrive after many good rows, so the
    // loop reads on to the end before judging.
    while (PGresult *res = PQgetResult(m_conn)) {
        const auto status = PQresultStatus(res);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
            // A query without rows still delivers one PGRES_TUPLES_OK result that carries the
            // column names, so an empty answer keeps its header.
            if (result.columns.isEmpty() && result.rows.isEmpty())
                result.columns = columnsOf(res);
            for (int r = 0; r < PQntuples(res) && !stopped; ++r) {
                // With maxRows 2 and five rows, the first two are kept and the third sets stopped.
                // With exactly two rows it stays false and no cancel is sent.
                if (maxRows && result.rows.size() >= *maxRows)
                    stopped = true;
                else
                    result.rows.append(rowOf(res, r));
            }
            // Rows already under way keep arriving after the cancel, hence the flag that sends it
            // once. PGRES_TUPLES_OK closes the row stream, so at that point nothing is left to
            // stop.
            if (stopped && !cancelSent && status == PGRES_SINGLE_TUPLE) {
                cancel();
                cancelSent = true;
            }
            PQclear(res);
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            if (stopped || failure)
                PQclear(res); // our own cancel of the dropped rest
            else
                failure = res;
        } else {
            PQclear(res);
        }
    }
    if (failure) {
        // The transaction is ended before the throw, so the next statement finds a session that
        // can begin a new one.
        if (PQstatus(m_conn) != CONNECTION_BAD)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        fail(failure);
    }
    try {
        command("ROLLBACK");
    } catch (const DbError &e) {
        // A cancel that landed after the last row may hit the ROLLBACK itself.
        if (!e.cancelled())
            throw;
        command("ROLLBACK");
    }
    return result;
}

qint64 PostgresDriver::execute(const QString &sql)
{
    // Overrides the read-only default for this one transaction; the session falls back to it after
    // COMMIT or ROLLBACK.
    command("BEGIN READ WRITE");
    PGresult *res = PQexec(m_conn, sql.toUtf8().constData());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (PQstatus(m_conn) != CONNECTION_BAD)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        fail(res);
    }
    // PQcmdTuples gives text: "3" after an UPDATE of three rows, an empty string after CREATE
    // TABLE, which converts to 0.
    const qint64 changed = QByteArray(PQcmdTuples(res)).toLongLong();
    PQclear(res);
    PGresult *commit = PQexec(m_conn, "COMMIT");
    // COMMIT can fail by itself, for instance on a deferred constraint, so the count is returned
    // only after it has succeeded.
    if (PQresultStatus(commit) != PGRES_COMMAND_OK) {
        if (PQstatus(m_conn) != CONNECTION_BAD)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        fail(commit);
    }
    PQclear(commit);
    return changed;
}

// Runs one statement without an explicit transaction. No parameter types are passed, so the server
// infers them from where $1 and its successors stand.
QueryResult PostgresDriver::select(const QString &sql, const std::vector<QString> &parameters)
{
    if (!m_conn)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    // bytes owns the UTF-8 text that values points into, so it has to outlive the PQexecParams
    // call.
    std::vector<QByteArray> bytes;
    std::vector<const char *> values;
    for (const auto &p : parameters)
        bytes.push_back(p.toUtf8());
    for (const auto &b : bytes)
        values.push_back(b.constData());
    PGresult *res = PQexecParams(m_conn, sql.toUtf8().constData(), int(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK)
        fail(res);
    Result owned(res);
    QueryResult result;
    result.columns = columnsOf(res);
    for (int r = 0; r < PQntuples(res); ++r)
        result.rows.append(rowOf(res, r));
    return result;
}

QList<TableEntry> PostgresDriver::tables()
{
    // relkind 'r' means ordinary tables, which leaves out views and partitioned parents. reltuples
    // is the server's estimate from VACUUM and ANALYZE: it needs no scan but can lag behind the
    // real count.
    const QueryResult r = query(QStringLiteral(
        "SELECT c.relname, c.reltuples::bigint FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog','information_schema') ORDER BY c.relname"), std::nullopt);
    QList<TableEntry> entries;
    for (const auto &row : r.rows) {
        TableEntry entry{row.value(0).toString(), std::nullopt};
        if (!row.value(1).isNull())
            entry.rows = row.value(1).toLongLong();
        entries.append(entry);
    }
    return entries;
}

std::optional<TableSchema> PostgresDriver::describe(const QString &table)
{
    // The name travels as a parameter, so no quoting of it can go wrong.
    const QueryResult columns = select(QStringLiteral(
        "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
        "WHERE table_name = $1 AND table_schema NOT IN ('pg_catalog','information_schema') ORDER BY ordinal_position"),
        {table});
    // information_schema lists only columns the role has access to, so a table hidden from it is
    // reported like one that does not exist.
    if (columns.rows.isEmpty())
        return std::nullopt;
    const QueryResult indexes =
        select(QStringLiteral("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = $1"), {table});
    // Constraint names are unique per table only: joining by name mixes in other tables' keys.
    const QueryResult keys = select(QStringLiteral(
        "SELECT a.attname, fc.relname, fa.attname FROM pg_constraint con "
        "JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_class fc ON fc.oid = con.confrelid "
        "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(col, fcol, pos) "
        "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col "
        "JOIN pg_attribute fa ON fa.attrelid = con.confrelid AND fa.attnum = k.fcol "
        "WHERE con.contype = 'f' AND c.relname = $1 AND n.nspname NOT IN ('pg_catalog','information_schema') "
        "ORDER BY con.conname, k.pos"),
        {table});
    const QueryResult primary = select(QStringLiteral(
        "SELECT a.attname FROM pg_constraint con "
        "JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "CROSS JOIN LATERAL unnest(con.conkey) AS k(col) "
        "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col "
        "WHERE con.contype = 'p' AND c.relname = $1 AND n.nspname NOT IN ('pg_catalog','information_schema')"),
        {table});
    // Gathered before the column loop, which looks names up in it; a composite primary key marks
    // several columns.
    QStringList primaryColumns;
    for (const auto &row : primary.rows)
        primaryColumns.append(row.value(0).toString());

    TableSchema schema;
    schema.name = table;
    for (const auto &row : columns.rows) {
        ColumnInfo c;
        c.name = row.value(0).toString();
        c.type = row.value(1).toString();
        c.nullable = row.value(2).toString().toUpper() == QLatin1String("YES");
        c.key = primaryColumns.contains(c.name) ? QStringLiteral("PRI") : QString();
        if (!row.value(3).isNull())
            c.defaultValue = row.value(3).toString();
        schema.columns.append(c);
    }
    for (const auto &row : indexes.rows)
        schema.indexes.append(row.value(1).toString());
    // unnest pairs conkey and confkey by position, so a two-column key gives two lines, each of
    // the form "customer_id → customers.id".
    for (const auto &row : keys.rows)
        schema.foreignKeys.append(
            QStringLiteral("%1 → %2.%3").arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));
    return schema;
}

bool PostgresDriver::alive()
{
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK)
        return false;
    // PQstatus tells what libpq noticed during its last exchange. A dropped link shows only after
    // a round trip, which is why the status is read again below.
    PGresult *res = PQexec(m_conn, "SELECT 1");
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    return ok && PQstatus(m_conn) == CONNECTION_OK;
}

void PostgresDriver::cancel()
{
    // Keeps close() from freeing the handle during PQcancel. The mutex is not recursive, so this
    // must not be called with it held; query() calls it without. PQcancel sends the request over a
    // connection of its own, which works while m_conn is busy.
    std::lock_guard lock(m_cancelLock);
    if (!m_cancel)
        return;
    char buffer[256];
    PQcancel(m_cancel, buffer, sizeof buffer);
}

void PostgresDriver::close()
{
    // May run more than once, since the destructor calls it again: the pointers are null after the
    // first time.
    std::lock_guard lock(m_cancelLock);
    if (m_cancel) {
        PQfreeCancel(m_cancel);
        m_cancel = nullptr;
    }
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

} // namespace kv

// The module's entry point (DbConnectionOpen).
extern "C" KV_APP_EXPORT kv::DbConnection *kv_postgres_open(const kv::DbConnectionConfig &config, const QString &password)
{
    // release() hands the driver to the caller, who must delete it. A DbError from open() passes
    // straight through.
    return kv::PostgresDriver::open(config, password).release();
}
