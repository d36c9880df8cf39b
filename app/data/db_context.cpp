/*
 * Turns patches into SQL text and bound values, and runs them through statements cached by that
 * text. The text builders and bindsOf walk the same ColumnValues in the same order, which is what
 * brings each ? together with its value.
 */
#include "data/db_context.h"

#include <QStringList>

namespace kv {

void TouchSet::merge(const TouchSet &other)
{
    for (auto it = other.tables.cbegin(); it != other.tables.cend(); ++it) {
        Table &t = tables[it.key()];
        // Whole is sticky: once one side says so, merging row ids cannot narrow it again.
        t.whole = t.whole || it->whole;
        t.rows.unite(it->rows);
    }
}

// The reference holds until a later call clears the full cache, so finish with a statement before
// asking for another. With 128 texts held, the next new one drops them all first.
SqlStatement &StatementCache::get(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return **it;
    // Statements with generated id lists would grow the cache without end.
    if (m_statements.size() >= 128)
        m_statements.clear();
    auto st = std::make_shared<SqlStatement>(m_db, sql);
    m_statements.insert(sql, st);
    return *st;
}

QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 3);
    for (qsizetype i = 0; i < n; ++i)
        s += i ? QLatin1String(", ?") : QLatin1String("?");
    return s;
}

QString insertSql(const TableSpec &table, const ColumnValues &values)
{
    QStringList names;
    for (const ColumnValue &v : values)
        names << quoted(v.column->sql);
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(quoted(table.name), names.join(QLatin1String(", ")), placeholders(qsizetype(values.size())));
}

QString upsertSql(const TableSpec &table, const ColumnValues &values)
{
    QStringList sets;
    for (const ColumnValue &v : values) {
        // The key is what the conflict matched on, so it is not set again. A patch with nothing
        // but its key leaves no columns and becomes DO NOTHING.
        if (QLatin1String(v.column->sql) != QLatin1String(table.key))
            sets << QStringLiteral("%1 = excluded.%1").arg(quoted(v.column->sql));
    }
    const QString conflict = QStringLiteral(" ON CONFLICT(%1) DO ").arg(quoted(table.key));
    return insertSql(table, values) + conflict
        + (sets.isEmpty() ? QStringLiteral("NOTHING") : QLatin1String("UPDATE SET ") + sets.join(QLatin1String(", ")));
}

QString updateSql(const TableSpec &table, const ColumnValues &values, const QString &where)
{
    QStringList sets;
    for (const ColumnValue &v : values)
        sets << quoted(v.column->sql) + QLatin1String(" = ?");
    return QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(quoted(table.name), sets.join(QLatin1String(", ")), where);
}

SqlValues bindsOf(const ColumnValues &values, const SqlValues &extra)
{
    SqlValues out;
    out.reserve(values.size() + extra.size());
    for (const ColumnValue &v : values)
        out.push_back(v.value);
    // The extra values go last because the WHERE clause follows the SET list: two columns and a
    // key bind as 1, 2 and 3.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

SqlStatement &DbContext::prepared(const QString &sql, const SqlValues &binds)
{
    SqlStatement &st = m_cache.get(sql);
    // SQLite refuses to bind to a statement that is still being stepped, so it is reset first.
    st.reset();
    st.bindAll(binds);
    return st;
}

qint64 DbContext::execute(const QString &sql, const SqlValues &binds)
{
    SqlStatement &st = prepared(sql, binds);
    Resetter reset{st};
    return st.run();
}

SqlValue DbContext::scalar(const QString &sql, const SqlValues &binds)
{
    SqlStatement &st = prepared(sql, binds);
    Resetter reset{st};
    if (!st.step())
        return {};
    // The value is read before the Resetter runs on return; after the reset the row is gone.
    return st.value(0);
}

} // namespace kv
