/*
 * Runs SQL on a SQLite file and turns rows, tables and schema details into result objects, with
 * failures thrown as DbError. Reads, including the lookups behind tables() and describe(), step
 * through run() on the long-lived m_db, while execute() opens, commits and closes its own writer
 * within one call. The running handle is published through setActive() so that cancel() can
 * interrupt it from another thread. It must be withdrawn before it is closed, and calls other than
 * cancel() must not overlap on m_db, which is opened without a mutex.
 */
#include "tools/db/sqlite_driver.h"

#include <QFileInfo>

#include <sqlite3.h>

namespace kv {

namespace {

// Must run before the handle is used again or closed, because the message comes from its last
// error. SQLITE_INTERRUPT, the result of cancel(), becomes the cancelled kind so that callers can
// tell it from a failure.
[[noreturn]] void fail(sqlite3 *db, int code)
{
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
    throw DbError(message, code == SQLITE_INTERRUPT ? DbError::Kind::cancelled : DbError::Kind::failed);
}

// Copies one cell out of the current row, since SQLite's blob and text pointers die at the next
// step. The pointer is fetched before the byte count, so the count fits that form and embedded
// zero bytes survive.
QVariant valueOf(sqlite3_stmt *stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
    case SQLITE_BLOB: {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt, i));
        return QByteArray(data, sqlite3_column_bytes(stmt, i));
    }
    case SQLITE_NULL:
        return {};
    default: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
        return QString::fromUtf8(text, sqlite3_column_bytes(stmt, i));
    }
    }
}

// Extensions stay off on every handle: a model's SELECT must not load code.
void harden(sqlite3 *db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_busy_timeout(db, 5000);
}

struct Statement {
    sqlite3_stmt *stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void exec(sqlite3 *db, const char *sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(db, rc);
}

} // namespace

SqliteDriver::SqliteDriver(QString path, sqlite3 *db) : m_path(std::move(path)), m_db(db) {}

SqliteDriver::~SqliteDriver()
{
    close();
}

std::unique_ptr<SqliteDriver> SqliteDriver::open(const QString &path)
{
    if (!QFileInfo(path).isFile())
        throw DbError(QStringLiteral("SQLite file not found: %1").arg(path));
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails: it holds the message and
        // must still be closed.
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw DbError(QStringLiteral("%1: %2").arg(message, path));
    }
    harden(db);
    return std::unique_ptr<SqliteDriver>(new SqliteDriver(path, db));
}

QString SqliteDriver::quoted(const QString &name)
{
    QString inner = name;
    inner.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

void SqliteDriver::setActive(sqlite3 *db)
{
    // cancel() holds the same lock while it interrupts, so once this returns no interrupt can
    // still be using the previous handle.
    std::lock_guard lock(m_activeLock);
    m_active = db;
}

QueryResult SqliteDriver::run(sqlite3 *db, const QString &sql, std::optional<int> maxRows)
{
    Statement s;
    // Compiles only the first statement in the text; the null tail argument drops whatever
    // follows.
    const int prepared = sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &s.stmt, nullptr);
    if (prepared != SQLITE_OK)
        fail(db, prepared);
    QueryResult result;
    if (!s.stmt)
        return result; // only white space or comments
    const int count = sqlite3_column_count(s.stmt);
    for (int i = 0; i < count; ++i)
        result.columns.append(QString::fromUtf8(sqlite3_column_name(s.stmt, i)));
    for (;;) {
        // Checked before stepping, so 0 returns the column names without running the statement,
        // and a limit of 3 stops after the third row without telling whether a fourth exists.
        if (maxRows && result.rows.size() >= *maxRows)
            break;
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            fail(db, rc);
        QVariantList row;
        row.reserve(count);
        for (int i = 0; i < count; ++i)
            row.append(valueOf(s.stmt, i));
        result.rows.append(std::move(row));
    }
    return result;
}

QueryResult SqliteDriver::query(const QString &sql, std::optional<int> maxRows)
{
    if (!m_db)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    m_cancelled = false;
    setActive(m_db);
    try {
        QueryResult result = run(m_db, sql, maxRows);
        setActive(nullptr);
        return result;
    } catch (...) {
        setActive(nullptr);
        throw;
    }
}

qint64 SqliteDriver::execute(const QString &sql)
{
    m_cancelled = false;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(m_path.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    const auto closeWriter = [this, &db] {
        setActive(nullptr);
        sqlite3_close_v2(db);
    };
    if (rc != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        closeWriter();
        throw DbError(message);
    }
    harden(db);
    setActive(db);
    try {
        // An error, a cancel or a failed COMMIT lands in the rollback below, so no partial change
        // stays. Statements that SQLite refuses inside a transaction, such as VACUUM, fail here.
        exec(db, "BEGIN");
        try {
            (void)run(db, sql, std::nullopt);
            // Counts the rows of the last INSERT, UPDATE or DELETE, without those changed by
            // triggers; on this fresh handle a plain CREATE TABLE gives 0.
            const qint64 changed = sqlite3_changes64(db);
            exec(db, "COMMIT");
            closeWriter();
            return changed;
        } catch (...) {
            // The result is ignored because SQLite may already have rolled back by itself, and the
            // first error is the one to report.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (...) {
        closeWriter();
        throw;
    }
}

QList<TableEntry> SqliteDriver::tables()
{
    const QueryResult names = query(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        std::nullopt);
    QList<TableEntry> entries;
    for (const auto &row : names.rows) {
        TableEntry entry{row.value(0).toString(), std::nullopt};
        // Exact counts can take minutes on big files; after a cancel the rest stay unknown.
        if (!m_cancelled) {
            // Uses run() and not query(), which would reset m_cancelled and let counting go on
            // after a cancel. A failed count leaves only this table's number unknown.
            try {
                setActive(m_db);
                const QueryResult count = run(m_db, QStringLiteral("SELECT COUNT(*) FROM ") + quoted(entry.name), 1);
                setActive(nullptr);
                if (!count.rows.isEmpty() && !count.rows.front().isEmpty())
                    entry.rows = count.rows.front().front().toLongLong();
            } catch (const DbError &) {
                setActive(nullptr);
            }
        }
        entries.append(entry);
    }
    return entries;
}

std::optional<TableSchema> SqliteDriver::describe(const QString &table)
{
    const auto rowsOf = [this](const QString &pragma, const QString &name) {
        return query(QStringLiteral("PRAGMA %1(%2)").arg(pragma, quoted(name)), std::nullopt);
    };
    const QueryResult info = rowsOf(QStringLiteral("table_info"), table);
    if (info.rows.isEmpty())
        return std::nullopt;
    // Finds cells by column name; a missing column gives index -1 and so an invalid QVariant, read
    // as 0 or empty text.
    const auto cell = [](const QueryResult &r, const QVariantList &row, const char *column) {
        return row.value(r.columns.indexOf(QLatin1String(column)));
    };
    TableSchema schema;
    schema.name = table;
    for (const auto &row : info.rows) {
        ColumnInfo c;
        c.name = cell(info, row, "name").toString();
        c.type = cell(info, row, "type").toString();
        c.nullable = cell(info, row, "notnull").toLongLong() == 0;
        // pk is the column's place in the primary key counted from 1, so in a key over two columns
        // both get PRI.
        c.key = cell(info, row, "pk").toLongLong() == 0 ? QString() : QStringLiteral("PRI");
        const QVariant dflt = cell(info, row, "dflt_value");
        if (!dflt.isNull())
            c.defaultValue = dflt.toString();
        schema.columns.append(c);
    }
    const QueryResult indexes = rowsOf(QStringLiteral("index_list"), table);
    for (const auto &row : indexes.rows) {
        QString line = cell(indexes, row, "name").toString();
        if (cell(indexes, row, "unique").toLongLong() == 1)
            line += QStringLiteral(" unique");
        schema.indexes.append(line);
    }
    const QueryResult keys = rowsOf(QStringLiteral("foreign_key_list"), table);
    for (const auto &row : keys.rows) {
        schema.foreignKeys.append(QStringLiteral("%1 → %2.%3")
                                      .arg(cell(keys, row, "from").toString(), cell(keys, row, "table").toString(),
                                           cell(keys, row, "to").toString()));
    }
    return schema;
}

void SqliteDriver::cancel()
{
    // Set before interrupting: otherwise tables() could catch the interrupted count and start the
    // next one before seeing the flag.
    m_cancelled = true;
    std::lock_guard lock(m_activeLock);
    if (m_active)
        sqlite3_interrupt(m_active);
}

void SqliteDriver::close()
{
    setActive(nullptr);
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

} // namespace kv
