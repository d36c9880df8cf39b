#include "data/change_capture_schema.h"

#include "data/sqlite_connection.h"

namespace kv::change_capture {

const QStringList &syncedTables()
{
    static const QStringList tables = {QStringLiteral("profiles"),    QStringLiteral("conversations"),
                                       QStringLiteral("messages"),    QStringLiteral("attachments"),
                                       QStringLiteral("agent_runs"),  QStringLiteral("agent_steps")};
    return tables;
}

QStringList triggerStatements()
{
    const QString condition = QStringLiteral("(SELECT value FROM settings WHERE key = 'sync.importing') IS NOT '1'");
    const QString now = QStringLiteral("CAST(strftime('%s','now') AS INTEGER)");
    QStringList out;
    for (const QString &t : syncedTables()) {
        out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS sync_%1_ai AFTER INSERT ON %1 WHEN %2 BEGIN\n"
                              "INSERT INTO sync_outbox(tbl, row_id, op, created_at) VALUES ('%1', new.id, 'upsert', %3);\n"
                              "END")
                   .arg(t, condition, now);
        out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS sync_%1_au AFTER UPDATE ON %1 WHEN %2 BEGIN\n"
                              "INSERT INTO sync_outbox(tbl, row_id, op, created_at) VALUES ('%1', new.id, 'upsert', %3);\n"
                              "END")
                   .arg(t, condition, now);
        out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS sync_%1_ad AFTER DELETE ON %1 WHEN %2 BEGIN\n"
                              "INSERT INTO sync_outbox(tbl, row_id, op, created_at) VALUES ('%1', old.id, 'delete', %3);\n"
                              "END")
                   .arg(t, condition, now);
    }
    return out;
}

void createTriggers(SqliteConnection &db)
{
    for (const QString &s : triggerStatements())
        db.exec(s);
}

} // namespace kv::change_capture
