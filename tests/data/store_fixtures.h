/*
 * Builds SQLite files shaped as an older schema version had them, and reads schemas and rows back
 * as sets that compare without regard to order. buildVersionFile starts from the current table
 * specs, and createStatementAt and tableVersion take away what came after the wanted version. It
 * then adds the index and capture triggers that version had, and last the rows, so the triggers
 * see them. A column or table added to the specs must therefore also be entered in addedColumns or
 * tableVersion, or it turns up in the older files too.
 */
#pragma once
// Header-only helpers of the store tests and the store benchmark: files of older schema
// versions, the index triggers in their original ref_id-scanning form, and schema probes.
#include "data/change_capture_schema.h"
#include "data/database_error.h"
#include "data/records.h"
#include "data/sqlite_connection.h"
#include "new_id.h"
#include "wait_task.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QStringList>

#include <set>

namespace kv::test {

// The DatabaseException's message the task ends with, or a null string when the task succeeded.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    // The task comes in as a parameter and not as a capture, so the coroutine's own frame holds it
    // while it runs. The task's result is dropped, and exceptions of other types are not caught
    // here.
    auto guarded = [](QCoro::Task<T> t) -> QCoro::Task<QString> {
        try {
            co_await std::move(t);
        } catch (const DatabaseException &e) {
            co_return e.message();
        }
        co_return QString();
    };
    return waitTask(guarded(std::move(task)));
}

// The search index statements as first written: update and delete find their row through the
// UNINDEXED ref_id column, which scans the whole index.
// The capture triggers as earlier builds wrote them: one more outbox entry for every change.
inline QStringList everyEntryCaptureStatements()
{
    QStringList out;
    for (const QString &t : change_capture::syncedTables()) {
        // One row for each trigger of a table. A delete trigger has no new row in SQLite, so it
        // takes the id from old.
        const struct {
            const char *suffix, *event, *row, *op;
        } kinds[] = {{"ai", "INSERT", "new", "upsert"}, {"au", "UPDATE", "new", "upsert"}, {"ad", "DELETE", "old", "delete"}};
        // For messages the first kind gives sync_messages_ai, which runs after an insert and
        // stores new.id with 'upsert'. IS NOT also holds when the setting is absent and the
        // subquery gives NULL, where <> would not, so capture pauses just while the value is '1'.
        // The %s of strftime is left alone because arg replaces a percent sign followed by a
        // digit.
        for (const auto &k : kinds)
            out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS sync_%1_%2 AFTER %3 ON %1 WHEN (SELECT value FROM settings "
                                  "WHERE key = 'sync.importing') IS NOT '1' BEGIN\n"
                                  "INSERT INTO sync_outbox(tbl, row_id, op, created_at) VALUES ('%1', %4.id, '%5', "
                                  "CAST(strftime('%s','now') AS INTEGER));\nEND")
                       .arg(t, QLatin1String(k.suffix), QLatin1String(k.event), QLatin1String(k.row), QLatin1String(k.op));
    }
    return out;
}

inline QStringList scanningSearchIndexStatements()
{
    // The order matters: the table, then its triggers, then a clearing and a refill from the
    // existing rows, so that running the list again leaves no duplicates. A title row carries the
    // conversation's id both as ref_id and as conversation_id, which lets one delete by
    // conversation_id remove the title together with the messages.
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(kind UNINDEXED, ref_id UNINDEXED, "
                       "conversation_id UNINDEXED, text, tokenize = 'unicode61 remove_diacritics 2')"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN\n"
                       "INSERT INTO search_index(kind, ref_id, conversation_id, text) VALUES ('message', new.id, "
                       "new.conversation_id, new.content);\nEND"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF content ON messages BEGIN\n"
                       "DELETE FROM search_index WHERE kind = 'message' AND ref_id = old.id;\n"
                       "INSERT INTO search_index(kind, ref_id, conversation_id, text) VALUES ('message', new.id, "
                       "new.conversation_id, new.content);\nEND"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN\n"
                       "DELETE FROM search_index WHERE kind = 'message' AND ref_id = old.id;\nEND"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS conversations_ai AFTER INSERT ON conversations BEGIN\n"
                       "INSERT INTO search_index(kind, ref_id, conversation_id, text) VALUES ('title', new.id, new.id, "
                       "new.title);\nEND"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS conversations_au AFTER UPDATE OF title ON conversations BEGIN\n"
                       "DELETE FROM search_index WHERE kind = 'title' AND ref_id = old.id;\n"
                       "INSERT INTO search_index(kind, ref_id, conversation_id, text) VALUES ('title', new.id, new.id, "
                       "new.title);\nEND"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS conversations_ad AFTER DELETE ON conversations BEGIN\n"
                       "DELETE FROM search_index WHERE conversation_id = old.id;\nEND"),
        QStringLiteral("DELETE FROM search_index"),
        QStringLiteral("INSERT INTO search_index(kind, ref_id, conversation_id, text) SELECT 'title', id, id, title "
                       "FROM conversations"),
        QStringLiteral("INSERT INTO search_index(kind, ref_id, conversation_id, text) SELECT 'message', id, "
                       "conversation_id, content FROM messages"),
    };
}

// Columns that later versions added: (table, column, version that added it).
struct AddedColumn {
    const char *table;
    const char *column;
    // createStatementAt leaves the column out of files below this version.
    int version;
};
inline const std::vector<AddedColumn> &addedColumns()
{
    static const std::vector<AddedColumn> cols = {
        {"messages", "tokens_per_second", 2},      {"messages", "time_to_first_token_ms", 2},
        {"messages", "duration_ms", 2},            {"conversations", "tools_enabled", 4},
        {"messages", "sources_json", 4},           {"conversations", "project_path", 5},
        {"conversations", "project_bookmark", 5},  {"conversations", "reasoning_effort", 7},
        {"messages", "tool_meta_json", 8},         {"profiles", "server_id", 9},
        {"profiles", "server_engine", 9},
    };
    return cols;
}

// The first schema version that has the table. A table not named here counts as present from
// version 1.
inline int tableVersion(const QString &table)
{
    if (table == QLatin1String("attachments"))
        return 2;
    if (table == QLatin1String("sync_outbox"))
        return 6;
    if (table == QLatin1String("servers"))
        return 9;
    return 1;
}

// The definition of a table as a file at `version` had it.
inline QString createStatementAt(const TableSpec &table, int version)
{
    QStringList defs;
    // Set when a column is Generated. Such a table gets no PRIMARY KEY clause below, while the
    // others name their key there.
    bool autoKey = false;
    for (const ColumnSpec &c : table) {
        bool later = false;
        // sources_json came with version 4: at version 3 the test 4 > 3 drops it, at version 4 it
        // stays. Table and column must both match, since two tables may share a column name.
        for (const AddedColumn &a : addedColumns())
            later = later || (QLatin1String(a.table) == QLatin1String(table.name)
                              && QLatin1String(a.column) == QLatin1String(c.sql) && a.version > version);
        if (!later)
            defs << TableSpec::columnDefinition(c);
        autoKey = autoKey || c.nullness == Nullness::Generated;
    }
    QString sql = QStringLiteral("CREATE TABLE %1 (%2").arg(quoted(table.name), defs.join(QLatin1String(", ")));
    if (!autoKey)
        sql += QStringLiteral(", PRIMARY KEY (%1)").arg(quoted(table.key));
    return sql + QLatin1Char(')');
}

// Both chats belong to the profile. chat holds the streaming message and the three runs; quietChat
// has thinking off and holds the done message.
struct FixtureIds {
    QString profile, chat, quietChat, streaming, done, runQueued, runRunning, runDone;
};

// A file at an older schema version, with a little data: a chat with thinking off, a message
// left streaming, runs left queued and running. Returns the ids it wrote.
inline FixtureIds buildVersionFile(const QString &path, int version)
{
    FixtureIds ids{newId(), newId(), newId(), newId(), newId(), newId(), newId(), newId()};
    SqliteConnection db(path);
    // One transaction covers tables, rows and the version number, so they reach the file together.
    db.exec(QStringLiteral("BEGIN"));
    for (const TableSpec *t : allTables()) {
        // Tables that came later are left out, so a file at version 5 has no sync_outbox.
        if (tableVersion(QString::fromLatin1(t->name)) <= version)
            db.exec(createStatementAt(*t, version));
    }
    // Runs while the tables are still empty, so the refill at the end of the list copies nothing.
    // The rows inserted below are indexed by the triggers.
    if (version >= 3) {
        for (const QString &s : scanningSearchIndexStatements())
            db.exec(s);
    }
    // The outbox exists from this same version. With the triggers in place, rows inserted below
    // into synced tables leave outbox entries.
    if (version >= 6) {
        for (const QString &s : everyEntryCaptureStatements())
            db.exec(s);
    }
    const qint64 t0 = 1700000000;
    // These inserts name just columns that exist since version 1, so the same statements work for
    // every version. Columns left out take their defaults.
    db.execute(QStringLiteral("INSERT INTO profiles (id, name, base_url, created_at, updated_at) VALUES (?, 'P', "
                              "'http://h:1', ?, ?)"),
               {ids.profile, t0, t0});
    // From version 3 the title is indexed with remove_diacritics, so a search for cafe finds it.
    db.execute(QStringLiteral("INSERT INTO conversations (id, profile_id, title, thinking_enabled, created_at, "
                              "updated_at) VALUES (?, ?, 'Café notes', 0, ?, ?)"),
               {ids.quietChat, ids.profile, t0, t0});
    db.execute(QStringLiteral("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES (?, ?, "
                              "'Other', ?, ?)"),
               {ids.chat, ids.profile, t0, t0});
    // seq is 0 here and in the next insert, which is no clash because the messages belong to
    // different chats.
    db.execute(QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, status, created_at, "
                              "updated_at) VALUES (?, ?, 0, 'assistant', 'half a reply', 'streaming', ?, ?)"),
               {ids.streaming, ids.chat, t0, t0});
    db.execute(QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, created_at, updated_at) "
                              "VALUES (?, ?, 0, 'user', 'hello world', ?, ?)"),
               {ids.done, ids.quietChat, t0, t0});
    const struct {
        QString id;
        const char *status;
    } runs[] = {{ids.runQueued, "queued"}, {ids.runRunning, "running"}, {ids.runDone, "done"}};
    for (const auto &r : runs)
        db.execute(QStringLiteral("INSERT INTO agent_runs (id, conversation_id, task, status, created_at) VALUES (?, ?, "
                                  "'t', ?, ?)"),
                   {r.id, ids.chat, QString::fromLatin1(r.status), t0});
    db.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
    db.exec(QStringLiteral("COMMIT"));
    return ids;
}

// Each row becomes one string with its values joined by '|'. Being a set, the result forgets row
// order, and equal rows count once.
inline std::set<QString> rowsAsText(SqliteConnection &db, const QString &sql)
{
    std::set<QString> out;
    SqlStatement st(db, sql);
    while (st.step()) {
        QStringList parts;
        for (int i = 0; i < st.columnCount(); ++i) {
            const SqlValue v = st.value(i);
            // NULL is written out so that it differs from an empty string: a column without a
            // default shows <null>.
            parts << (isNull(v) ? QStringLiteral("<null>") : st.text(i));
        }
        out.insert(parts.join(QLatin1Char('|')));
    }
    return out;
}

// Columns as a set: name, type, NOT NULL, default, key position.
inline std::set<QString> columnSet(SqliteConnection &db, const QString &table)
{
    // notnull is an SQLite keyword and has to be quoted to be read as a column name. A table that
    // does not exist gives an empty set, not an error.
    return rowsAsText(db, QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('%1')")
                              .arg(table));
}

inline std::set<QString> foreignKeySet(SqliteConnection &db, const QString &table)
{
    // table, from and to are keywords as well. A key that names no target column has NULL in "to"
    // and shows <null>.
    return rowsAsText(db,
                      QStringLiteral("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('%1')").arg(table));
}

inline qint64 count(SqliteConnection &db, const QString &sql)
{
    const SqlValue v = db.scalar(sql);
    // A result that is not an integer, NULL for example, gives -1, which no real count can be.
    return std::holds_alternative<qint64>(v) ? std::get<qint64>(v) : -1;
}

} // namespace kv::test
