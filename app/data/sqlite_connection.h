#pragma once
#include "data/sql_value.h"
#include "kv_export.h"

#include <QHash>
#include <QString>

#include <memory>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

class SqliteConnection;

// One prepared statement. Columns are looked up by name (files upgraded with ADD COLUMN
// have another column order than fresh ones).
class KV_APP_EXPORT SqlStatement {
public:
    SqlStatement(SqliteConnection &connection, const QString &sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;

    void bind(int index, const SqlValue &value); // 1-based
    void bindAll(const SqlValues &values);
    // Steps once: true while a row is available.
    [[nodiscard]] bool step();
    // Runs to completion; returns the rows changed.
    qint64 run();
    void reset();

    [[nodiscard]] int columnCount() const;
    [[nodiscard]] QString columnName(int i) const;
    // -1 when the result has no column of that name.
    [[nodiscard]] int columnIndex(const QString &name) const;
    [[nodiscard]] bool isNull(int i) const;
    [[nodiscard]] qint64 integer(int i) const;
    [[nodiscard]] double real(int i) const;
    [[nodiscard]] QString text(int i) const;
    [[nodiscard]] SqlValue value(int i) const;

private:
    SqliteConnection &m_connection;
    sqlite3_stmt *m_stmt = nullptr;
    mutable std::unique_ptr<QHash<QString, int>> m_names;
};

// A plain synchronous connection. The store uses it only from its worker thread;
// tests use it to build and inspect files.
class KV_APP_EXPORT SqliteConnection {
public:
    // Opens (and creates) the file; throws DatabaseException.
    explicit SqliteConnection(const QString &path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // Runs one or more statements without parameters.
    void exec(const QString &sql);
    // Runs one statement with parameters; returns the rows changed.
    qint64 execute(const QString &sql, const SqlValues &binds = {});
    // The first column of the first row, or null.
    [[nodiscard]] SqlValue scalar(const QString &sql, const SqlValues &binds = {});
    [[nodiscard]] qint64 userVersion();
    [[nodiscard]] bool inTransaction() const;
    [[nodiscard]] qint64 lastInsertRowId() const;
    // Frees the page cache's unused pages and other memory the connection can do without.
    void releaseMemory();

    // Runs fn inside a savepoint (a transaction of its own, or nested in the caller's); on failure,
    // of fn or of the release, rolls back, runs failed() and rethrows.
    template<typename F, typename Failed>
    decltype(auto) savepoint(F &&fn, Failed &&failed)
    {
        exec(QStringLiteral("SAVEPOINT kv_step"));
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
                fn();
                exec(QStringLiteral("RELEASE kv_step"));
            } else {
                auto result = fn();
                exec(QStringLiteral("RELEASE kv_step"));
                return result;
            }
        } catch (...) {
            try {
                exec(QStringLiteral("ROLLBACK TO kv_step"));
                exec(QStringLiteral("RELEASE kv_step"));
            } catch (...) {
            }
            failed();
            throw;
        }
    }
    template<typename F>
    decltype(auto) savepoint(F &&fn)
    {
        return savepoint(std::forward<F>(fn), [] {});
    }

    [[nodiscard]] sqlite3 *handle() const { return m_db; }
    [[noreturn]] void fail(int rc) const;

private:
    sqlite3 *m_db = nullptr;
};

} // namespace kv
