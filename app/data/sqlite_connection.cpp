/*
 * Wraps SQLite's C calls so that a failing result code leaves as a DatabaseException. A
 * SqliteConnection owns the database handle; a SqlStatement owns one compiled statement and
 * borrows the connection for its error text, so the connection has to outlive its statements. A
 * statement is prepared in its constructor, then bound, stepped and read; execute and scalar run
 * that whole sequence on a statement of their own. The handle is opened without SQLite's own
 * locking, so two threads must not use one connection at once.
 */
#include "data/sqlite_connection.h"

#include "data/database_error.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>
#include <sqlite3.h>

namespace kv {

namespace {

void setTempDirectoryOnce()
{
    // SQLite's own temporary files go to the platform's temporary folder.
    static std::once_flag once;
    std::call_once(once, [] {
        const QByteArray dir = QDir::tempPath().toUtf8();
        // SQLite may free this string itself, so it has to come from SQLite's allocator. The
        // variable is process-wide and has to be set before a connection is opened.
        sqlite3_temp_directory = sqlite3_mprintf("%s", dir.constData());
    });
}

} // namespace

SqliteConnection::SqliteConnection(const QString &path)
{
    setTempDirectoryOnce();
    const QByteArray p = path.toUtf8();
    const int rc = sqlite3_open_v2(p.constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message; it is null when
        // even the handle could not be allocated. The text is copied before the close frees it,
        // and the close is needed here because the destructor does not run when the constructor
        // throws.
        const QString msg = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw DatabaseException(QStringLiteral("Cannot open %1: %2").arg(path, msg), rc);
    }
    // From here on codes are specific: a duplicate in a unique column gives 2067 instead of the
    // general constraint code 19.
    sqlite3_extended_result_codes(m_db, 1);
}

SqliteConnection::~SqliteConnection()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

void SqliteConnection::releaseMemory()
{
    sqlite3_db_release_memory(m_db);
}

// The message belongs to the latest call on the handle, so call this before any other SQLite call.
void SqliteConnection::fail(int rc) const
{
    throw DatabaseException(QString::fromUtf8(sqlite3_errmsg(m_db)), rc);
}

void SqliteConnection::exec(const QString &sql)
{
    char *err = nullptr;
    const QByteArray s = sql.toUtf8();
    // Stops at the first failing statement; those before it stay done unless an enclosing
    // transaction is rolled back.
    const int rc = sqlite3_exec(m_db, s.constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const QString msg = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(err);
        throw DatabaseException(msg, sqlite3_extended_errcode(m_db));
    }
}

qint64 SqliteConnection::execute(const QString &sql, const SqlValues &binds)
{
    SqlStatement st(*this, sql);
    st.bindAll(binds);
    return st.run();
}

SqlValue SqliteConnection::scalar(const QString &sql, const SqlValues &binds)
{
    SqlStatement st(*this, sql);
    st.bindAll(binds);
    if (!st.step())
        return {};
    return st.value(0);
}

qint64 SqliteConnection::userVersion()
{
    const SqlValue v = scalar(QStringLiteral("PRAGMA user_version"));
    return std::holds_alternative<qint64>(v) ? std::get<qint64>(v) : 0;
}

bool SqliteConnection::inTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }

qint64 SqliteConnection::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

SqlStatement::SqlStatement(SqliteConnection &connection, const QString &sql) : m_connection(connection)
{
    const QByteArray s = sql.toUtf8();
    // Compiles just the first statement in the text. On failure m_stmt stays null, so nothing is
    // left to finalize.
    const int rc = sqlite3_prepare_v2(connection.handle(), s.constData(), int(s.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        connection.fail(rc);
}

SqlStatement::~SqlStatement() { sqlite3_finalize(m_stmt); }

void SqlStatement::bind(int index, const SqlValue &value)
{
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (const auto *i = std::get_if<qint64>(&value)) {
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else if (const auto *d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(m_stmt, index, *d);
    } else {
        // These bytes end with this branch, so SQLITE_TRANSIENT makes SQLite take a copy.
        const QByteArray utf8 = std::get<QString>(value).toUtf8();
        // A null QString is still the empty text, never SQL NULL.
        rc = sqlite3_bind_text64(m_stmt, index, utf8.isNull() ? "" : utf8.constData(), sqlite3_uint64(utf8.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK)
        m_connection.fail(rc);
}

void SqlStatement::bindAll(const SqlValues &values)
{
    for (size_t i = 0; i < values.size(); ++i)
        bind(int(i) + 1, values[i]);
}

bool SqlStatement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_connection.fail(rc);
}

qint64 SqlStatement::run()
{
    while (step()) { }
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE, so after another kind of
    // statement this is an older figure.
    return sqlite3_changes64(m_connection.handle());
}

void SqlStatement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int SqlStatement::columnCount() const { return sqlite3_column_count(m_stmt); }

QString SqlStatement::columnName(int i) const { return QString::fromUtf8(sqlite3_column_name(m_stmt, i)); }

int SqlStatement::columnIndex(const QString &name) const
{
    if (!m_names) {
        m_names = std::make_unique<QHash<QString, int>>();
        const int n = columnCount();
        // Of columns with the same name the last wins: "id" at 0 and at 2 gives 2.
        for (int i = 0; i < n; ++i)
            m_names->insert(columnName(i), i);
    }
    return m_names->value(name, -1);
}

bool SqlStatement::isNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }

qint64 SqlStatement::integer(int i) const { return sqlite3_column_int64(m_stmt, i); }

double SqlStatement::real(int i) const { return sqlite3_column_double(m_stmt, i); }

QString SqlStatement::text(int i) const
{
    // The text is fetched first because that may convert the value; the byte count then matches
    // the UTF-8 form.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
    const int n = sqlite3_column_bytes(m_stmt, i);
    return p ? QString::fromUtf8(p, n) : QString();
}

SqlValue SqlStatement::value(int i) const
{
    switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return integer(i);
    case SQLITE_FLOAT:
        return real(i);
    default:
        return text(i);
    }
}

} // namespace kv
