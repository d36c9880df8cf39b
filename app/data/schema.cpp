#include "data/schema.h"

#include "data/change_capture_schema.h"
#include "data/database_error.h"
#include "data/records.h"
#include "data/search_index_schema.h"
#include "data/sqlite_connection.h"

#include <QHash>
#include <QSet>

namespace kv::schema {

namespace {

void addColumn(SqliteConnection &db, const TableSpec &table, const char *column)
{
    const ColumnSpec *c = table.column(QString::fromLatin1(column));
    Q_ASSERT(c);
    db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2;").arg(quoted(table.name), TableSpec::columnDefinition(*c)));
}

void createTable(SqliteConnection &db, const TableSpec &table) { db.exec(table.createStatement()); }

void createStep(SqliteConnection &db)
{
    for (const TableSpec *t : allTables())
        createTable(db, *t);
    for (const QString &s : indexStatements())
        db.exec(s);
    search_index::create(db);
    db.exec(change_capture::outboxIndexStatement());
    change_capture::createTriggers(db);
}

void upgradeStep(SqliteConnection &db, qint64 from)
{
    if (from < 2) {
        createTable(db, Attachment::table());
        addColumn(db, Message::table(), "tokens_per_second");
        addColumn(db, Message::table(), "time_to_first_token_ms");
        addColumn(db, Message::table(), "duration_ms");
    }
    if (from < 3)
        search_index::create(db);
    if (from < 4) {
        addColumn(db, Conversation::table(), "tools_enabled");
        addColumn(db, Message::table(), "sources_json");
    }
    if (from < 5) {
        addColumn(db, Conversation::table(), "project_path");
        addColumn(db, Conversation::table(), "project_bookmark");
    }
    if (from < 6) {
        createTable(db, SyncOutboxData::table());
        change_capture::createTriggers(db);
    }
    if (from < 7) {
        addColumn(db, Conversation::table(), "reasoning_effort");
        db.exec(QStringLiteral("UPDATE conversations SET reasoning_effort = 'none' WHERE thinking_enabled = 0"));
    }
    if (from < 8)
        addColumn(db, Message::table(), "tool_meta_json");
    if (from < 9) {
        createTable(db, Server::table());
        addColumn(db, Profile::table(), "server_id");
        addColumn(db, Profile::table(), "server_engine");
    }
}

void openingStep(SqliteConnection &db)
{
    // Upgraded files never got the plain indexes from the creation step.
    for (const QString &s : indexStatements())
        db.exec(s);
    // An index stored without the prefix indexes is made again; files whose index triggers are
    // not ours (the ref_id-scanning form) get ours and a refill.
    search_index::rebuildChangedTable(db);
    search_index::repairTriggers(db);
    // Files written by builds whose capture kept every entry.
    db.exec(change_capture::outboxIndexStatement());
    change_capture::repairTriggers(db);

    // Leftovers of the last run are marked with capture off: another machine may be running the
    // very run this copy shows as "running", and its later row must win there.
    const bool hadFlag = !isNull(db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = 'sync.importing'")));
    db.exec(QStringLiteral("INSERT INTO settings(key, value) VALUES ('sync.importing', '1') "
                           "ON CONFLICT(key) DO UPDATE SET value = '1'"));
    db.exec(QStringLiteral("UPDATE messages SET status = 'interrupted' WHERE status = 'streaming'"));
    db.exec(QStringLiteral("UPDATE agent_runs SET status = 'failed', error = 'App closed while the agent was running' "
                           "WHERE status IN ('queued','running')"));
    // A crash inside an import leaves the flag at "1": reset it.
    if (hadFlag)
        db.exec(QStringLiteral("UPDATE settings SET value = '0' WHERE key = 'sync.importing'"));
    else
        db.exec(QStringLiteral("DELETE FROM settings WHERE key = 'sync.importing'"));
}

// True when the opening step would change nothing: every index, the search index and every
// trigger is stored as this build writes it, and the last run left no reply streaming, no agent
// run going and no import flag set. Two reads, so that the open of a current file writes nothing.
bool openingStepIsNoOp(SqliteConnection &db)
{
    QSet<QString> stored;
    {
        SqlStatement st(db, QStringLiteral("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"));
        while (st.step())
            stored.insert(st.text(0));
    }
    QStringList expected = indexStatements();
    expected << change_capture::outboxIndexStatement() << search_index::createStatement()
             << search_index::pendingTableStatement();
    expected += search_index::triggerStatements();
    expected += change_capture::triggerStatements();
    for (const QString &s : expected) {
        if (!stored.contains(storedForm(s)))
            return false;
    }
    return isNull(db.scalar(QStringLiteral(
        "SELECT 1 WHERE EXISTS (SELECT 1 FROM messages WHERE status = 'streaming') "
        "OR EXISTS (SELECT 1 FROM agent_runs WHERE status IN ('queued','running')) "
        "OR EXISTS (SELECT 1 FROM settings WHERE key = 'sync.importing' AND value IS NOT '0')")));
}

} // namespace

QStringList indexStatements()
{
    return {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, seq)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_conversations_profile ON conversations(profile_id, updated_at)"),
            // The replies a run left streaming, looked for at every open: without it that look reads the whole
            // messages table, every reply's text included.
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_messages_streaming ON messages(status) WHERE status = 'streaming'")};
}

QString storedForm(QString statement)
{
    statement.replace(QStringLiteral(" IF NOT EXISTS "), QStringLiteral(" "));
    if (statement.endsWith(QLatin1Char(';')))
        statement.chop(1);
    return statement;
}

bool triggersStoredAs(SqliteConnection &db, const QStringList &names, const QStringList &statements)
{
    QHash<QString, QString> stored;
    {
        SqlStatement st(db, QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'"));
        while (st.step())
            stored.insert(st.text(0), st.text(1));
    }
    for (int i = 0; i < names.size(); ++i) {
        if (stored.value(names[i]) != storedForm(statements[i]))
            return false;
    }
    return true;
}

bool replaceChangedTriggers(SqliteConnection &db, const QStringList &names, const QStringList &statements)
{
    if (triggersStoredAs(db, names, statements))
        return false;
    for (const QString &n : names)
        db.exec(QStringLiteral("DROP TRIGGER IF EXISTS ") + n);
    for (const QString &t : statements)
        db.exec(t);
    return true;
}

void migrate(SqliteConnection &db)
{
    // A no-op inside a transaction, so before anything else.
    db.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    // An outside reader or a checkpoint delays a write instead of failing it.
    db.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
    const qint64 stored = db.userVersion();
    if (stored > kVersion)
        throw DatabaseException(
            QStringLiteral("This database was written by a newer version of Korvane (schema %1).").arg(stored));
    // Readers and the writer pass each other, and a commit pays no fsync: with NORMAL a crash of
    // the application loses nothing committed, a power cut at most the last commits. The mode is
    // kept in the file; every SQLite since 3.7 opens it. Set after the version check, so that a
    // newer file stays untouched.
    db.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    db.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));

    // The usual open: a current file with nothing to repair. Its write transaction would cost a
    // commit (and the WAL header's sync) for nothing.
    if (stored == kVersion && openingStepIsNoOp(db))
        return;

    db.exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        if (stored == 0)
            createStep(db);
        else if (stored < kVersion)
            upgradeStep(db, stored);
        openingStep(db);
        if (stored != kVersion)
            db.exec(QStringLiteral("PRAGMA user_version = %1").arg(kVersion));
        db.exec(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            db.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
}

} // namespace kv::schema
