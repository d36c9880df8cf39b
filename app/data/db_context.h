#pragma once
#include "data/column_spec.h"
#include "data/database_error.h"
#include "data/sqlite_connection.h"
#include "kv_export.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>

namespace kv {

// What one job wrote: per table either "anything may have changed" (inserts, deletes) or the
// ids of the rows it updated. Watched queries of those tables re-run after COMMIT.
struct KV_APP_EXPORT TouchSet {
    struct Table {
        bool whole = false;
        QSet<QString> rows;
    };
    QHash<QString, Table> tables;

    [[nodiscard]] bool isEmpty() const { return tables.isEmpty(); }
    [[nodiscard]] bool touches(const QString &table) const { return tables.contains(table); }
    void merge(const TouchSet &other);
};

// Prepared statements kept by SQL text for the life of the connection.
class KV_APP_EXPORT StatementCache {
public:
    explicit StatementCache(SqliteConnection &db) : m_db(db) { }
    [[nodiscard]] SqlStatement &get(const QString &sql);
    void clear() { m_statements.clear(); }

private:
    SqliteConnection &m_db;
    QHash<QString, std::shared_ptr<SqlStatement>> m_statements;
};

// SQL text of the patch writes (identifiers always quoted: agent_steps has a column "index").
[[nodiscard]] KV_APP_EXPORT QString insertSql(const TableSpec &table, const ColumnValues &values);
[[nodiscard]] KV_APP_EXPORT QString upsertSql(const TableSpec &table, const ColumnValues &values);
[[nodiscard]] KV_APP_EXPORT QString updateSql(const TableSpec &table, const ColumnValues &values, const QString &where);
[[nodiscard]] KV_APP_EXPORT SqlValues bindsOf(const ColumnValues &values, const SqlValues &extra = {});
// "?, ?, ?" for n parameters.
[[nodiscard]] KV_APP_EXPORT QString placeholders(qsizetype n);

// The worker-side session of one job: runs statements on the store's connection and records
// what it touched. Only ever used on the database worker thread.
class KV_APP_EXPORT DbContext {
public:
    DbContext(SqliteConnection &db, StatementCache &cache) : m_db(db), m_cache(cache) { }

    [[nodiscard]] SqliteConnection &connection() { return m_db; }

    // Runs one statement (prepared once and kept); returns the rows changed. Touches nothing.
    qint64 execute(const QString &sql, const SqlValues &binds = {});
    [[nodiscard]] SqlValue scalar(const QString &sql, const SqlValues &binds = {});

    template<typename R>
    [[nodiscard]] QList<R> select(const QString &sql, const SqlValues &binds = {}, const QString &prefix = {})
    {
        SqlStatement &st = prepared(sql, binds);
        Resetter reset{st};
        QList<R> out;
        std::vector<int> columns;
        while (st.step()) {
            if (columns.empty())
                columns = detail::resolveColumns(st, R::table(), prefix);
            out.append(R::fromRow(st, columns));
        }
        return out;
    }

    // Single or null: more than one row is an error.
    template<typename R>
    [[nodiscard]] std::optional<R> selectOne(const QString &sql, const SqlValues &binds = {}, const QString &prefix = {})
    {
        QList<R> rows = select<R>(sql, binds, prefix);
        if (rows.size() > 1)
            throw DatabaseException(QStringLiteral("Expected at most one row from %1, got %2")
                                        .arg(QLatin1String(R::table().name))
                                        .arg(rows.size()));
        if (rows.isEmpty())
            return std::nullopt;
        return rows.first();
    }

    // Plain insert after the check; an existing key is an error.
    template<typename C>
    void insert(const C &patch)
    {
        const TableSpec &table = C::Record::table();
        const ColumnValues values = patch.toColumns();
        table.checkWrite(values, true);
        execute(insertSql(table, values), bindsOf(values));
        touch(table.sqlName());
    }

    // Insert, or on a key conflict update the columns the patch gives.
    template<typename C>
    void upsert(const C &patch)
    {
        const TableSpec &table = C::Record::table();
        const ColumnValues values = patch.toColumns();
        table.checkWrite(values, true);
        execute(upsertSql(table, values), bindsOf(values));
        touch(table.sqlName());
    }

    // Writes the given columns of the row with this key; an empty patch sends no SQL.
    template<typename C>
    qint64 updateByKey(const C &patch, const QString &key)
    {
        const TableSpec &table = C::Record::table();
        const ColumnValues values = patch.toColumns();
        table.checkWrite(values, false);
        if (values.empty())
            return 0;
        const qint64 n =
            execute(updateSql(table, values, quoted(table.key) + QLatin1String(" = ?")), bindsOf(values, {key}));
        if (n > 0)
            touchRow(table.sqlName(), key);
        return n;
    }

    // Runs fn inside a savepoint (a transaction of its own, or nested in the caller's);
    // rolls back, forgets the tables it touched and rethrows on failure.
    template<typename F>
    decltype(auto) transaction(F &&fn)
    {
        const TouchSet before = m_touched;
        return m_db.savepoint(std::forward<F>(fn), [&] { m_touched = before; });
    }

    void touch(const QString &table) { m_touched.tables[table].whole = true; }
    void touchRow(const QString &table, const QString &rowId) { m_touched.tables[table].rows.insert(rowId); }
    [[nodiscard]] const TouchSet &touched() const { return m_touched; }
    void clearTouched() { m_touched = {}; }

private:
    struct Resetter {
        SqlStatement &st;
        ~Resetter() { st.reset(); }
    };
    SqlStatement &prepared(const QString &sql, const SqlValues &binds);

    SqliteConnection &m_db;
    StatementCache &m_cache;
    TouchSet m_touched;
};

} // namespace kv
