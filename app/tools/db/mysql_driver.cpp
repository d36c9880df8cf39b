/*
 * Runs SQL on one MySQL-protocol connection and turns the answers into QueryResult, TableSchema
 * and DbError values. connect() makes the handle and startSession() makes the session read-only by
 * default. query() wraps its statement in a read-only transaction that is rolled back, while
 * execute() turns the session read-write for one committed statement and then back. When a row
 * limit cuts a result short, the connection is dropped and m_reopen lets ensureOpen() connect
 * again for the next statement; after close() it stays closed. Statements share m_mysql and must
 * not overlap, so cancel() works from a second connection.
 */
#include "tools/db/mysql_driver.h"

#include <QHostAddress>

#include <mysql.h>
#include <errmsg.h>

#include <mutex>

#include <sys/socket.h>

namespace kv {

namespace {

constexpr unsigned kBinaryCharset = 63;

void initLibrary()
{
    // mysql_library_init is not thread-safe, and connections may be opened from several threads at
    // once.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Callers act on the kind: after a lost link no ROLLBACK is sent and execute() does not restore
// the session. Code 0, no error, also comes out as failed, so test the code itself before
// throwing.
DbError::Kind kindOf(unsigned code)
{
    switch (code) {
    case CR_SERVER_GONE_ERROR: // 2006
    case CR_SERVER_LOST:       // 2013
    case 2055:                 // lost at reading initial communication packet
        return DbError::Kind::lost;
    case 1317: // query execution was interrupted
    case 1969: // max_statement_time exceeded
    case 3024: // max_execution_time exceeded
        return DbError::Kind::cancelled;
    default:
        return DbError::Kind::failed;
    }
}

QVariant valueOf(const MYSQL_FIELD &field, const char *raw, unsigned long length)
{
    // A null pointer is SQL NULL; an empty string arrives as a valid pointer with length 0.
    if (!raw)
        return {};
    const QByteArray bytes(raw, qsizetype(length));
    const bool isUnsigned = field.flags & UNSIGNED_FLAG;
    switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
        // Large unsigned values do not fit the signed type: 18446744073709551615 would make
        // toLongLong() fail and return 0.
        if (isUnsigned)
            return QVariant::fromValue<qulonglong>(bytes.toULongLong());
        return QVariant::fromValue<qlonglong>(bytes.toLongLong());
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return bytes.toDouble();
    case MYSQL_TYPE_BIT: {
        // BIT arrives as raw bytes, highest first, not as digits: the bytes 1 and 2 give (1 << 8)
        // | 2 = 258.
        qulonglong value = 0;
        for (const char c : bytes)
            value = (value << 8) | quint8(c);
        return QVariant::fromValue(value);
    }
    case MYSQL_TYPE_GEOMETRY:
        return bytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
        // BLOB and TEXT columns share the same type codes, as do BINARY and CHAR; only the
        // character set tells bytes from text.
        if (field.charsetnr == kBinaryCharset)
            return bytes;
        return QString::fromUtf8(bytes);
    default: // decimals keep their digits; dates, times and JSON as the server writes them
        return QString::fromUtf8(bytes);
    }
}

// Asks for TLS; only a loopback host may fall back to a plain connection.
MYSQL *connect(const DbConnectionConfig &config, const QString &password, bool tls)
{
    initLibrary();
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql)
        throw DbError(QStringLiteral("out of memory"));
    const unsigned connectTimeout = 10;
    // Longer than the statement limit, so the server's own time-out can answer before the client
    // gives up on the socket and reports the link as lost.
    const unsigned ioTimeout = unsigned(DbConnection::kStatementLimit.count()) + 15;
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    // valueOf() and the error messages decode with fromUtf8(), which relies on this character set.
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (tls) {
        const my_bool verify = 0;
        mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const QByteArray host = config.host.toUtf8(), user = config.user.toUtf8(), secret = password.toUtf8(),
                     database = config.database.toUtf8();
    // An empty database name is passed as null, which selects no default database. DATABASE() is
    // then NULL in the information_schema queries below, so tables() finds nothing and describe()
    // returns nullopt.
    if (!mysql_real_connect(mysql, host.constData(), user.constData(), secret.constData(),
                            database.isEmpty() ? nullptr : database.constData(), unsigned(config.effectivePort()),
                            nullptr, 0)) {
        // Message and code are copied before mysql_close() frees the handle that holds them. The
        // handle has to be closed even though the connection failed.
        const QString message = QString::fromUtf8(mysql_error(mysql));
        const unsigned code = mysql_errno(mysql);
        mysql_close(mysql);
        // The retry passes tls as false, so this condition cannot hold a second time and the
        // recursion goes one level deep at most.
        if (tls && code == CR_SSL_CONNECTION_ERROR && MySqlDriver::isLoopback(config.host))
            return connect(config, password, false);
        throw DbError(message, kindOf(code));
    }
    // Without certificate checks the client quietly goes plain when the server offers no TLS.
    if (!mysql_get_ssl_cipher(mysql) && !MySqlDriver::isLoopback(config.host)) {
        mysql_close(mysql);
        throw DbError(QStringLiteral("%1 offers no TLS; a plain connection is made only to this computer.")
                          .arg(config.host));
    }
    return mysql;
}

} // namespace

// Takes ownership of the handle. The configuration and password are kept because ensureOpen() and
// cancel() connect again later.
MySqlDriver::MySqlDriver(MYSQL *mysql, DbConnectionConfig config, QString password)
    : m_mysql(mysql), m_config(std::move(config)), m_password(std::move(password)), m_threadId(mysql_thread_id(mysql))
{
}

MySqlDriver::~MySqlDriver()
{
    close();
}

bool MySqlDriver::isLoopback(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::unique_ptr<MySqlDriver> MySqlDriver::open(const DbConnectionConfig &config, const QString &password)
{
    // The driver owns the handle before startSession() runs, so a failure there closes the
    // connection through the destructor.
    std::unique_ptr<MySqlDriver> driver(new MySqlDriver(connect(config, password, true), config, password));
    driver->startSession();
    return driver;
}

void MySqlDriver::startSession()
{
    // The server's own limit; MySQL itself names it differently, so a refusal is no failure.
    (void)mysql_query(m_mysql, QByteArray("SET SESSION max_statement_time = "
                                          + QByteArray::number(qint64(kStatementLimit.count()))).constData());
    // Makes read-only the default for later transactions; execute() lifts it for its one
    // statement. Unlike the time limit above, a refusal here throws, so no session starts without
    // it.
    command(QStringLiteral("SET SESSION TRANSACTION READ ONLY"));
}

void MySqlDriver::ensureOpen()
{
    if (m_mysql || !m_reopen)
        return;
    // If connecting throws, m_reopen stays true and the next statement tries again. If
    // startSession() fails, close() clears the flag and the connection stays closed, rather than
    // staying open without its read-only default.
    m_mysql = connect(m_config, m_password, true);
    m_reopen = false;
    m_threadId = mysql_thread_id(m_mysql);
    try {
        startSession();
    } catch (...) {
        close();
        throw;
    }
}

void MySqlDriver::abandon(MYSQL_RES *result)
{
    // Freeing the result reads every row the server still sends; on a shut socket that read ends at
    // once, and the server ends the statement and rolls its transaction back.
    ::shutdown(int(mysql_get_socket(m_mysql)), SHUT_RDWR);
    mysql_free_result(result);
    close();
    // Set after close(), which clears it. This is what separates a connection dropped here from
    // one closed for good.
    m_reopen = true;
}

void MySqlDriver::fail()
{
    // Reads the handle's latest error, so it must be called before any other client call
    // overwrites it.
    throw DbError(QString::fromUtf8(mysql_error(m_mysql)), kindOf(mysql_errno(m_mysql)));
}

void MySqlDriver::command(const QString &sql)
{
    ensureOpen();
    if (!m_mysql)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    const QByteArray bytes = sql.toUtf8();
    if (mysql_real_query(m_mysql, bytes.constData(), bytes.size()) != 0)
        fail();
    // The protocol allows no new statement while results of the last one are unread.
    drainResults();
}

void MySqlDriver::drainResults()
{
    for (;;) {
        // A null result has two meanings: with a field count of 0 the statement simply returns no
        // rows, otherwise fetching its rows failed.
        if (MYSQL_RES *res = mysql_store_result(m_mysql))
            mysql_free_result(res);
        else if (mysql_field_count(m_mysql) != 0)
            fail();
        // Returns -1 when no result is left, 0 when another one follows, and a positive number on
        // an error.
        const int next = mysql_next_result(m_mysql);
        if (next == -1)
            return;
        if (next > 0)
            fail();
    }
}

QueryResult MySqlDriver::query(const QString &sql, std::optional<int> maxRows)
{
    command(QStringLiteral("START TRANSACTION READ ONLY"));
    // Best effort: its own outcome is ignored because callers throw the original error, which they
    // copy first since ROLLBACK overwrites it. On a lost link there is nobody to send it to.
    const auto rollback = [this] {
        if (m_mysql && kindOf(mysql_errno(m_mysql)) != DbError::Kind::lost)
            (void)mysql_query(m_mysql, "ROLLBACK");
    };
    const QByteArray bytes = sql.toUtf8();
    if (mysql_real_query(m_mysql, bytes.constData(), bytes.size()) != 0) {
        const QString message = QString::fromUtf8(mysql_error(m_mysql));
        const unsigned code = mysql_errno(m_mysql);
        rollback();
        throw DbError(message, kindOf(code));
    }
    QueryResult result;
    // Rows are read as they arrive, never the whole answer at once.
    MYSQL_RES *res = mysql_use_result(m_mysql);
    if (res) {
        const unsigned count = mysql_num_fields(res);
        const MYSQL_FIELD *fields = mysql_fetch_fields(res);
        for (unsigned i = 0; i < count; ++i)
            result.columns.append(QString::fromUtf8(fields[i].name));
        bool more = false;
        for (;;) {
            MYSQL_ROW row = mysql_fetch_row(res);
            if (!row)
                break;
            // Checked after the fetch, so the limit counts as exceeded only when a further row
            // really exists. With maxRows 2 and three rows, the third fetch sets more and the
            // connection is abandoned; with exactly two rows, that fetch returns null and the
            // normal path follows.
            if (maxRows && result.rows.size() >= *maxRows) {
                more = true;
                break;
            }
            const unsigned long *lengths = mysql_fetch_lengths(res);
            QVariantList values;
            values.reserve(count);
            for (unsigned i = 0; i < count; ++i)
                values.append(valueOf(fields[i], row[i], lengths[i]));
            result.rows.append(std::move(values));
        }
        if (more) {
            abandon(res);
            return result;
        }
        // A null row means either the end of the data or a failure midway; only the error code
        // tells them apart. It is read before the next client calls can change it.
        const unsigned code = mysql_errno(m_mysql);
        const QString message = QString::fromUtf8(mysql_error(m_mysql));
        mysql_free_result(res);
        if (code != 0) {
            rollback();
            throw DbError(message, kindOf(code));
        }
    } else if (mysql_field_count(m_mysql) != 0) {
        const QString message = QString::fromUtf8(mysql_error(m_mysql));
        const unsigned code = mysql_errno(m_mysql);
        rollback();
        throw DbError(message, kindOf(code));
    }
    command(QStringLiteral("ROLLBACK"));
    return result;
}

qint64 MySqlDriver::execute(const QString &sql)
{
    ensureOpen();
    if (!m_mysql)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    // DDL commits implicitly and then runs under the session's characteristic, so the session is
    // read-write for this one statement; statements on a connection never overlap, and it is back to
    // read-only before the next one, or the connection is dropped.
    const auto restore = [this] {
        if (mysql_query(m_mysql, "SET SESSION TRANSACTION READ ONLY") != 0)
            throw DbError(QString::fromUtf8(mysql_error(m_mysql)), DbError::Kind::lost);
    };
    qint64 changed = 0;
    try {
        command(QStringLiteral("SET SESSION TRANSACTION READ WRITE"));
        command(QStringLiteral("START TRANSACTION READ WRITE"));
        const QByteArray bytes = sql.toUtf8();
        if (mysql_real_query(m_mysql, bytes.constData(), bytes.size()) != 0)
            fail();
        // Read before drainResults() and COMMIT replace the count. The client reports "no count"
        // as the largest unsigned value, which turns into -1 here and then 0; statements that
        // return rows also count as 0.
        changed = qint64(mysql_affected_rows(m_mysql));
        if (changed < 0 || mysql_field_count(m_mysql) != 0)
            changed = 0;
        drainResults();
        command(QStringLiteral("COMMIT"));
    } catch (const DbError &e) {
        if (!e.lost()) {
            (void)mysql_query(m_mysql, "ROLLBACK");
            // If this throws, its lost error replaces the original one, because dropping the
            // connection matters more than the first message.
            restore();
        }
        throw;
    }
    restore();
    return changed;
}

QList<TableEntry> MySqlDriver::tables()
{
    // With no row limit the result is read to its end, so this never costs the connection.
    const QueryResult r = query(QStringLiteral("SELECT table_name, table_rows FROM information_schema.tables "
                                               "WHERE table_schema = DATABASE() ORDER BY table_name"),
                                std::nullopt);
    QList<TableEntry> entries;
    for (const auto &row : r.rows) {
        TableEntry entry{row.value(0).toString(), std::nullopt};
        // The server gives NULL for views, and the count then stays unset instead of showing as 0.
        if (!row.value(1).isNull())
            entry.rows = row.value(1).toLongLong();
        entries.append(entry);
    }
    return entries;
}

QString MySqlDriver::literal(const QString &text)
{
    // Needs an open handle. Each byte may become two, plus a terminating zero: the 3 bytes a'b get
    // a 7-byte buffer, and with backslash escapes they become a\'b, 4 bytes, before the outer
    // quotes are added.
    const QByteArray bytes = text.toUtf8();
    QByteArray escaped(bytes.size() * 2 + 1, Qt::Uninitialized);
    const unsigned long n = mysql_real_escape_string(m_mysql, escaped.data(), bytes.constData(), bytes.size());
    escaped.truncate(qsizetype(n));
    return QLatin1Char('\'') + QString::fromUtf8(escaped) + QLatin1Char('\'');
}

std::optional<TableSchema> MySqlDriver::describe(const QString &table)
{
    // literal() uses the handle directly, so a dropped connection has to be reopened before the
    // first query would do it.
    ensureOpen();
    if (!m_mysql)
        throw DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost);
    // Escaped by the client, which knows the session's quoting rules.
    const QString name = literal(table);
    const QueryResult columns = query(
        QStringLiteral("SELECT column_name, column_type, is_nullable, column_key, column_default, extra "
                       "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = %1 "
                       "ORDER BY ordinal_position").arg(name), std::nullopt);
    // A table has at least one column, so no rows means that it does not exist or is not visible
    // to this user.
    if (columns.rows.isEmpty())
        return std::nullopt;
    const QueryResult indexes = query(
        QStringLiteral("SELECT index_name, GROUP_CONCAT(column_name ORDER BY seq_in_index), non_unique "
                       "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = %1 "
                       "GROUP BY index_name, non_unique").arg(name), std::nullopt);
    const QueryResult keys = query(
        QStringLiteral("SELECT column_name, referenced_table_name, referenced_column_name "
                       "FROM information_schema.key_column_usage WHERE table_schema = DATABASE() AND table_name = %1 "
                       "AND referenced_table_name IS NOT NULL").arg(name), std::nullopt);
    TableSchema schema;
    schema.name = table;
    for (const auto &row : columns.rows) {
        ColumnInfo c;
        c.name = row.value(0).toString();
        c.type = row.value(1).toString();
        c.nullable = row.value(2).toString().toUpper() == QLatin1String("YES");
        c.key = row.value(3).toString();
        if (!row.value(4).isNull())
            c.defaultValue = row.value(4).toString();
        c.extra = row.value(5).toString();
        schema.columns.append(c);
    }
    for (const auto &row : indexes.rows) {
        QString line = QStringLiteral("%1 (%2)").arg(row.value(0).toString(), row.value(1).toString());
        // The column is non_unique, so 0 marks a unique index: idx over a and b gives "idx (a,b)
        // unique".
        if (row.value(2).toString() == QLatin1String("0"))
            line += QStringLiteral(" unique");
        schema.indexes.append(line);
    }
    // One line per column, such as "user_id → users.id"; a foreign key over two columns gives two
    // lines.
    for (const auto &row : keys.rows)
        schema.foreignKeys.append(
            QStringLiteral("%1 → %2.%3").arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString()));
    return schema;
}

bool MySqlDriver::alive()
{
    // Only tests the link and never reopens it: after abandon() it is false until a statement has
    // connected again.
    return m_mysql && mysql_ping(m_mysql) == 0;
}

void MySqlDriver::cancel()
{
    // The statement's own connection is busy: a second one asks the server to stop it.
    try {
        // Uses the stored thread id and leaves m_mysql alone, since the blocked statement is using
        // it. KILL QUERY ends the statement but keeps its connection; the interrupted call then
        // normally fails with 1317, which kindOf() maps to cancelled.
        MYSQL *killer = connect(m_config, m_password, true);
        (void)mysql_query(killer, QByteArray("KILL QUERY " + QByteArray::number(quint64(m_threadId))).constData());
        mysql_close(killer);
    } catch (const DbError &) {
        // Nothing more to try; the caller stops waiting either way.
    }
}

void MySqlDriver::close()
{
    // Also cancels a pending reopen, so later statements fail with "The connection is closed."
    // Calling it twice does no harm.
    m_reopen = false;
    if (m_mysql) {
        mysql_close(m_mysql);
        m_mysql = nullptr;
    }
}

} // namespace kv

// The module's entry point (DbConnectionOpen).
extern "C" KV_APP_EXPORT kv::DbConnection *kv_mysql_open(const kv::DbConnectionConfig &config, const QString &password)
{
    // Ownership passes to the caller as a raw pointer. A failed connection leaves as a DbError,
    // not as null.
    return kv::MySqlDriver::open(config, password).release();
}
