#include "data/search_index_schema.h"

#include "data/schema.h"
#include "data/sqlite_connection.h"

#include <QHash>

namespace kv::search_index {

namespace {

const char *const kCreateTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(kind UNINDEXED, ref_id UNINDEXED, "
    "conversation_id UNINDEXED, text, tokenize = 'unicode61 remove_diacritics 2')";

// rowid of a message's index row: messages.rowid * 2; of a title row: conversations.rowid * 2 + 1.
const char *const kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN\n"
    "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2, 'message', new.id, "
    "new.conversation_id, new.content);\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF content ON messages BEGIN\n"
    "DELETE FROM search_index WHERE rowid = old.rowid * 2;\n"
    "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2, 'message', new.id, "
    "new.conversation_id, new.content);\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN\n"
    "DELETE FROM search_index WHERE rowid = old.rowid * 2;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS conversations_ai AFTER INSERT ON conversations BEGIN\n"
    "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2 + 1, 'title', new.id, "
    "new.id, new.title);\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS conversations_au AFTER UPDATE OF title ON conversations BEGIN\n"
    "DELETE FROM search_index WHERE rowid = old.rowid * 2 + 1;\n"
    "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2 + 1, 'title', new.id, "
    "new.id, new.title);\n"
    "END",
    // The conversation's messages are deleted before it (enforced references), and their rows with them.
    "CREATE TRIGGER IF NOT EXISTS conversations_ad AFTER DELETE ON conversations BEGIN\n"
    "DELETE FROM search_index WHERE rowid = old.rowid * 2 + 1;\n"
    "END",
};

const char *const kNames[] = {"messages_ai",      "messages_au",      "messages_ad",
                              "conversations_ai", "conversations_au", "conversations_ad"};

} // namespace

QStringList triggerStatements()
{
    QStringList out;
    for (const char *t : kTriggers)
        out << QString::fromLatin1(t);
    return out;
}

QStringList triggerNames()
{
    QStringList out;
    for (const char *n : kNames)
        out << QString::fromLatin1(n);
    return out;
}

void refill(SqliteConnection &db)
{
    db.exec(QStringLiteral("DELETE FROM search_index"));
    db.exec(QStringLiteral("INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) "
                           "SELECT rowid * 2 + 1, 'title', id, id, title FROM conversations"));
    db.exec(QStringLiteral("INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) "
                           "SELECT rowid * 2, 'message', id, conversation_id, content FROM messages"));
}

void create(SqliteConnection &db)
{
    db.exec(QString::fromLatin1(kCreateTable));
    for (const QString &t : triggerStatements())
        db.exec(t);
    refill(db);
}

bool repairTriggers(SqliteConnection &db)
{
    if (!schema::replaceChangedTriggers(db, triggerNames(), triggerStatements()))
        return false;
    refill(db);
    return true;
}

} // namespace kv::search_index
