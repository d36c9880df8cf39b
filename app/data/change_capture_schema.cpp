/*
 * Builds and maintains the SQL triggers that record each insert, update and delete on a synced
 * table in sync_outbox. The table list drives both the trigger texts and their names, so the two
 * must change together. createTriggers installs what is missing, while repairTriggers also
 * replaces outdated triggers and then thins the outbox they left behind.
 */
#include "data/change_capture_schema.h"

#include "data/schema.h"
#include "data/sqlite_connection.h"

#include <QHash>

namespace kv::change_capture {

const QStringList &syncedTables()
{
    // Tables that others point to come first: a message carries a conversationId and a
    // conversation a profileId. Every table listed needs an id column, because the triggers and
    // the row functions address rows by it.
    static const QStringList tables = {QStringLiteral("profiles"),    QStringLiteral("conversations"),
                                       QStringLiteral("messages"),    QStringLiteral("attachments"),
                                       QStringLiteral("agent_runs"),  QStringLiteral("agent_steps")};
    return tables;
}

QStringList triggerStatements()
{
    // IS NOT also holds for NULL, so capture stays on when the setting has never been written; a
    // plain <> would yield NULL and switch it off.
    const QString condition = QStringLiteral("(SELECT value FROM settings WHERE key = 'sync.importing') IS NOT '1'");
    const QString now = QStringLiteral("CAST(strftime('%s','now') AS INTEGER)");
    // Only a row's first entry (its place in the export order) and its last (the op to export) count:
    // the entries between them are dropped as a new one comes, so a long streaming reply keeps two.
    const QString dropBetween = QStringLiteral(
        "DELETE FROM sync_outbox WHERE tbl = '%1' AND row_id = %2.id AND id > "
        "(SELECT min(id) FROM sync_outbox WHERE tbl = '%1' AND row_id = %2.id);\n");
    QStringList out;
    for (const QString &t : syncedTables()) {
        const struct {
            const char *suffix, *event, *row, *op;
        } kinds[] = {{"ai", "INSERT", "new", "upsert"}, {"au", "UPDATE", "new", "upsert"}, {"ad", "DELETE", "old", "delete"}};
        for (const auto &k : kinds) {
            const QString row = QString::fromLatin1(k.row);
            // The delete runs before the insert. With entries 5 and 9 for a row, a new change 12
            // removes 9 and leaves 5 and 12. For a row without entries min(id) is NULL, so nothing
            // is deleted.
            out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS sync_%1_%2 AFTER %3 ON %1 WHEN %4 BEGIN\n")
                           .arg(t, QLatin1String(k.suffix), QLatin1String(k.event), condition) +
                       dropBetween.arg(t, row) +
                       QStringLiteral("INSERT INTO sync_outbox(tbl, row_id, op, created_at) VALUES ('%1', %2.id, '%3', %4);\n"
                                      "END")
                           .arg(t, row, QLatin1String(k.op), now);
        }
    }
    return out;
}

QStringList triggerNames()
{
    QStringList out;
    for (const QString &t : syncedTables()) {
        // Must spell the names exactly as triggerStatements does, for example sync_messages_au.
        for (const char *suffix : {"_ai", "_au", "_ad"})
            out << QStringLiteral("sync_") + t + QLatin1String(suffix);
    }
    return out;
}

QString outboxIndexStatement()
{
    return QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_outbox_row ON sync_outbox(tbl, row_id)");
}

void createTriggers(SqliteConnection &db)
{
    // IF NOT EXISTS leaves a trigger of the same name alone even if its text differs;
    // repairTriggers handles that case.
    for (const QString &s : triggerStatements())
        db.exec(s);
}

void compactOutbox(SqliteConnection &db)
{
    // Of a row's entries 1, 4, 6 and 8 only 1 and 8 stay. A single entry is both min and max and
    // is kept.
    db.exec(QStringLiteral("DELETE FROM sync_outbox WHERE id NOT IN (SELECT min(id) FROM sync_outbox GROUP BY tbl, row_id "
                           "UNION ALL SELECT max(id) FROM sync_outbox GROUP BY tbl, row_id)"));
}

bool repairTriggers(SqliteConnection &db)
{
    if (!schema::replaceChangedTriggers(db, triggerNames(), triggerStatements()))
        return false;
    // What earlier captures left between a row's first and last entry.
    compactOutbox(db);
    return true;
}

} // namespace kv::change_capture
