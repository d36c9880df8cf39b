/*
 * Moves synced rows between the database and JSON, and reads and clears the outbox that the
 * capture triggers fill. On export, pendingSyncChanges tells which rows changed, syncRowJson reads
 * a row as it stands now, and clearSyncChanges removes what was exported. On import, upsertSyncRow
 * and deleteSyncRow write rows while the flag from setImporting keeps the triggers quiet. The flag
 * and the outbox are database state, so nothing is held in memory between calls.
 */
#include "data/change_capture.h"

#include "data/app_database.h"
#include "data/change_capture_schema.h"

#include <QStringList>

namespace kv::change_capture {

namespace {

// Guards the two writers: their table name becomes part of the SQL text, so it must be a known
// table and on the synced list.
const TableSpec &syncedTable(const QString &table)
{
    const TableSpec *spec = tableNamed(table);
    if (!spec || !syncedTables().contains(table))
        throw DatabaseException(QStringLiteral("%1 is not a synced table").arg(table));
    return *spec;
}

nlohmann::ordered_json toJson(const SqlValue &v)
{
    if (const auto *i = std::get_if<qint64>(&v))
        return *i;
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    if (const auto *s = std::get_if<QString>(&v))
        return s->toStdString();
    return nullptr;
}

// Booleans become 1 or 0, matching the INTEGER storage of Boolean columns. Arrays and objects have
// no column form and throw.
SqlValue fromJson(const nlohmann::ordered_json &v, const QString &column)
{
    if (v.is_null())
        return {};
    if (v.is_boolean())
        return qint64(v.get<bool>() ? 1 : 0);
    if (v.is_number_integer())
        return v.get<qint64>();
    if (v.is_number_float())
        return v.get<double>();
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    throw DatabaseException(QStringLiteral("Unsupported value for column %1").arg(column));
}

} // namespace

std::optional<nlohmann::ordered_json> syncRowJson(DbContext &ctx, const QString &table, const QString &id)
{
    // Reading accepts every table that has a spec, synced or not; only the writers go through
    // syncedTable.
    const TableSpec *spec = tableNamed(table);
    if (!spec)
        throw DatabaseException(QStringLiteral("no such table: %1").arg(table));
    // Column order by name: upgraded files keep added columns at the end.
    QStringList columns;
    for (const ColumnSpec &c : *spec)
        columns << quoted(c.sql);
    SqlStatement st(ctx.connection(), QStringLiteral("SELECT %1 FROM %2 WHERE id = ?")
                                          .arg(columns.join(QLatin1String(", ")), quoted(table)));
    st.bind(1, id);
    if (!st.step())
        return std::nullopt;
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    int i = 0;
    // The SELECT list was built from the same spec in the same order, so position i belongs to
    // this column.
    for (const ColumnSpec &c : *spec)
        row[c.sql] = toJson(st.value(i++));
    return row;
}

void upsertSyncRow(DbContext &ctx, const QString &table, const nlohmann::ordered_json &row)
{
    const TableSpec &spec = syncedTable(table);
    if (!row.is_object() || row.empty())
        throw DatabaseException(QStringLiteral("A %1 row must be a non-empty object").arg(table));
    ColumnValues values;
    for (auto it = row.begin(); it != row.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        // An unknown key stops the import here, before its text can reach the SQL.
        const ColumnSpec *column = spec.column(key);
        if (!column)
            throw DatabaseException(QStringLiteral("%1 has no column %2").arg(table, key));
        values.push_back({column, fromJson(it.value(), key)});
    }
    QStringList sets;
    for (const ColumnValue &v : values) {
        // The id is the conflict key and already equal, so it isn't set again. Columns missing
        // from the JSON aren't listed either and keep their stored value on update.
        if (QLatin1String(v.column->sql) != QLatin1String("id"))
            sets << QStringLiteral("%1 = excluded.%1").arg(quoted(v.column->sql));
    }
    QString sql = insertSql(spec, values) + QLatin1String(" ON CONFLICT(\"id\") DO ");
    // A row holding only an id leaves nothing to set, and an empty UPDATE SET would be a syntax
    // error.
    sql += sets.isEmpty() ? QStringLiteral("NOTHING") : QLatin1String("UPDATE SET ") + sets.join(QLatin1String(", "));
    ctx.execute(sql, bindsOf(values));
    ctx.touch(table);
}

void deleteSyncRow(DbContext &ctx, const QString &table, const QString &id)
{
    // Called for its check alone; the returned spec isn't needed.
    syncedTable(table);
    ctx.execute(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(quoted(table)), {id});
    ctx.touch(table);
}

qint64 rowVersion(const nlohmann::ordered_json &row)
{
    // A key holding null or text is passed over like a missing one: updated_at null with
    // created_at 12.9 gives 12.
    for (const char *key : {"updated_at", "finished_at", "started_at", "created_at"}) {
        const auto it = row.find(key);
        if (it == row.end())
            continue;
        if (it->is_number_integer())
            return it->get<qint64>();
        if (it->is_number_float())
            return qint64(it->get<double>()); // cut toward zero
    }
    return 0;
}

// With entries 1 (row A), 2 (row B) and 3 (row A), the result is entry 3, then entry 2: A keeps
// its early place but carries its latest op.
QList<SyncOutboxData> pendingSyncChanges(DbContext &ctx)
{
    // Per row: the latest entry, placed where the row's earliest entry was.
    return ctx.select<SyncOutboxData>(QStringLiteral(
        "SELECT o.* FROM sync_outbox o JOIN (SELECT tbl, row_id, MIN(id) AS first_id, MAX(id) AS last_id "
        "FROM sync_outbox GROUP BY tbl, row_id) f ON o.id = f.last_id ORDER BY f.first_id"));
}

void clearSyncChanges(DbContext &ctx, const QList<SyncOutboxData> &exported)
{
    ctx.transaction([&] {
        // The bound on id spares changes captured after the export: if entry 3 was exported and
        // entry 7 came later, 7 stays pending. Earlier entries folded into 3 go with it.
        for (const SyncOutboxData &e : exported)
            ctx.execute(QStringLiteral("DELETE FROM sync_outbox WHERE tbl = ? AND row_id = ? AND id <= ?"),
                        {e.tbl, e.rowId, e.id});
    });
    ctx.touch(QStringLiteral("sync_outbox"));
}

qint64 countSyncChanges(DbContext &ctx)
{
    // Counts stored entries, not rows, so a row with a first and a latest entry counts twice and
    // the result can exceed the size of pendingSyncChanges.
    return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM sync_outbox")));
}

void setImporting(DbContext &ctx, bool importing)
{
    ctx.upsert(SettingPatch::insert(QStringLiteral("sync.importing"), importing ? QStringLiteral("1")
                                                                                      : QStringLiteral("0")));
}

} // namespace kv::change_capture
