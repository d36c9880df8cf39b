/*
 * Turns table descriptions into SQL and checks values against them before a write. TableSpec
 * produces the CREATE TABLE text from its columns and reports all invalid fields at once through
 * checkWrite. The detail functions give field values a text or JSON form and locate a record's
 * columns in a query result. Columns are identified by their address in the spec's array, so a
 * ColumnValue must point into the very table it is written to.
 */
#include "data/column_spec.h"

#include "data/database_error.h"

#include <QStringList>

namespace kv {

QString quoted(const char *identifier) { return quoted(QString::fromLatin1(identifier)); }

// Doubles embedded quotes as SQL requires: a"b becomes "a""b".
QString quoted(const QString &identifier)
{
    QString s = identifier;
    s.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// The match is exact, including case. The result points into the spec's own array, which is what
// checkWrite compares against, and is null for an unknown name.
const ColumnSpec *TableSpec::column(const QString &sqlName) const
{
    for (const ColumnSpec &c : *this) {
        if (sqlName == QLatin1String(c.sql))
            return &c;
    }
    return nullptr;
}

QString TableSpec::columnDefinition(const ColumnSpec &c)
{
    // Indexed by ColumnKind, so the order must follow that enum: Text, Integer, Real, Boolean,
    // DateTime, Enum.
    static const char *const types[] = {"TEXT", "INTEGER", "REAL", "INTEGER", "INTEGER", "TEXT"};
    QString def = quoted(c.sql) + QLatin1Char(' ') + QLatin1String(types[int(c.kind)]);
    def += c.nullable() ? QLatin1String(" NULL") : QLatin1String(" NOT NULL");
    if (c.defaultLiteral)
        def += QLatin1String(" DEFAULT ") + QLatin1String(c.defaultLiteral);
    // A Boolean column named flag with default 0 comes out as "flag" INTEGER NOT NULL DEFAULT 0
    // CHECK ("flag" IN (0, 1)).
    if (c.kind == ColumnKind::Boolean)
        def += QLatin1String(" CHECK (") + quoted(c.sql) + QLatin1String(" IN (0, 1))");
    if (c.references)
        def += QLatin1Char(' ') + QLatin1String(c.references);
    // SQLite accepts AUTOINCREMENT only on an INTEGER primary key, and ADD COLUMN can't add a
    // primary key, so a Generated column has to be there from CREATE TABLE.
    if (c.nullness == Nullness::Generated)
        def += QLatin1String(" PRIMARY KEY AUTOINCREMENT");
    return def;
}

QString TableSpec::createStatement() const
{
    QStringList defs;
    bool autoKey = false;
    for (const ColumnSpec &c : *this) {
        defs << columnDefinition(c);
        autoKey = autoKey || c.nullness == Nullness::Generated;
    }
    QString sql = QLatin1String("CREATE TABLE IF NOT EXISTS ") + quoted(name) + QLatin1String(" (")
        + defs.join(QLatin1String(", "));
    // A generated key already declares PRIMARY KEY in its column definition, and SQLite rejects a
    // second one.
    if (!autoKey)
        sql += QLatin1String(", PRIMARY KEY (") + quoted(key) + QLatin1Char(')');
    return sql + QLatin1String(");");
}

void TableSpec::checkWrite(const ColumnValues &values, bool insert) const
{
    QStringList failures;
    for (const ColumnSpec &c : *this) {
        const ColumnValue *given = nullptr;
        for (const ColumnValue &v : values) {
            // Compares addresses, not names. If a column is given twice, the later value is the
            // one checked.
            if (v.column == &c)
                given = &v;
        }
        if (given) {
            // An explicit null is refused even where a default exists, since SQL applies a default
            // only to a column left out.
            if (!c.nullable() && isNull(given->value))
                failures << QStringLiteral("%1: cannot be null (the column is not nullable and has no default)")
                                .arg(QLatin1String(c.field));
        } else if (insert && c.requiredOnInsert()) {
            // Only inserts get here: an update may leave out any column, and an insert may leave
            // out defaulted, optional and generated ones.
            failures << QStringLiteral("%1: required but not present").arg(QLatin1String(c.field));
        }
    }
    if (!failures.isEmpty())
        throw InvalidDataException(QStringLiteral("Invalid data for %1:\n").arg(QLatin1String(name))
                                   + failures.join(QLatin1Char('\n')));
}

namespace detail {

void throwNullColumn(const char *tableName, const QString &column)
{
    throw DatabaseException(
        QStringLiteral("Unexpected null or missing value in NOT NULL column %1 of %2").arg(column, QLatin1String(tableName)));
}

QString fieldText(const QString &v) { return v; }
QString fieldText(qint64 v) { return QString::number(v); }
QString fieldText(double v)
{
    // Seventeen significant digits are enough to read the same double back, so 0.1 prints as
    // 0.10000000000000001.
    QString s = QString::number(v, 'g', 17);
    // Keeps whole numbers recognisable as reals: 3 becomes 3.0. Exponents are left alone, and the
    // n catches nan and inf.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n')))
        s += QLatin1String(".0");
    return s;
}
QString fieldText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString fieldText(const QDateTime &v) { return v.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")); }

nlohmann::ordered_json fieldJson(const QString &v) { return v.toStdString(); }
nlohmann::ordered_json fieldJson(qint64 v) { return v; }
nlohmann::ordered_json fieldJson(double v) { return v; }
nlohmann::ordered_json fieldJson(bool v) { return v; }
// Milliseconds here, while readValue takes stored dates as seconds: a stored 1700000000 appears as
// 1700000000000.
nlohmann::ordered_json fieldJson(const QDateTime &v) { return v.toMSecsSinceEpoch(); }

std::vector<int> resolveColumns(const SqlStatement &st, const TableSpec &table, const QString &prefix)
{
    std::vector<int> out;
    out.reserve(size_t(table.columnCount));
    const QString pre = prefix.isEmpty() ? QString() : prefix + QLatin1Char('.');
    // Entry k belongs to the table's k-th column. With prefix m the column id is looked up as
    // m.id, which keeps joined tables apart; readField treats a negative index as a missing
    // column.
    for (const ColumnSpec &c : table)
        out.push_back(st.columnIndex(pre + QLatin1String(c.sql)));
    return out;
}

} // namespace detail

} // namespace kv
