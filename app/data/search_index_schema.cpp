#include "data/search_index_schema.h"

#include "data/database_error.h"
#include "data/schema.h"
#include "data/sqlite_connection.h"

#include <QHash>

#include <sqlite3.h>

#include <cmath>
#include <iterator>
#include <vector>

namespace kv::search_index {

namespace {

// Every query term is a prefix: the prefix indexes of one to three characters spare the engine
// merging the lists of every word that starts so, which is what a few typed letters cost most.
const char *const kCreateTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(kind UNINDEXED, ref_id UNINDEXED, "
    "conversation_id UNINDEXED, text, tokenize = 'unicode61 remove_diacritics 2', prefix = '1 2 3')";

// Message rows whose text changed since the index last read them, by index rowid. A reply is
// rewritten at every streaming flush, and rewriting its index row tokenizes the old and the new
// text into four indexes (the words and their prefixes): the flush only notes the row here, and
// the index reads the text once, before the next search or once the store has been idle a while.
const char *const kCreatePending = "CREATE TABLE IF NOT EXISTS search_pending (rowid INTEGER PRIMARY KEY)";

// rowid of a message's index row: messages.rowid * 2; of a title row: conversations.rowid * 2 + 1.
// The update triggers fire only when the indexed text changed: a reply's last write repeats its
// text beside its status and counts.
struct Trigger {
    const char *head;
    const char *when; // the condition, "" for none
    const char *body;
};

const Trigger kTriggers[] = {
    {"CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages", "",
     " BEGIN\n"
     "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2, 'message', new.id, "
     "new.conversation_id, new.content);\n"
     "END"},
    {"CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF content ON messages",
     " WHEN old.content IS NOT new.content",
     " BEGIN\n"
     "INSERT OR IGNORE INTO search_pending(rowid) VALUES (new.rowid * 2);\n"
     "END"},
    {"CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages", "",
     " BEGIN\n"
     "DELETE FROM search_index WHERE rowid = old.rowid * 2;\n"
     "DELETE FROM search_pending WHERE rowid = old.rowid * 2;\n"
     "END"},
    {"CREATE TRIGGER IF NOT EXISTS conversations_ai AFTER INSERT ON conversations", "",
     " BEGIN\n"
     "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2 + 1, 'title', new.id, "
     "new.id, new.title);\n"
     "END"},
    {"CREATE TRIGGER IF NOT EXISTS conversations_au AFTER UPDATE OF title ON conversations",
     " WHEN old.title IS NOT new.title",
     " BEGIN\n"
     "DELETE FROM search_index WHERE rowid = old.rowid * 2 + 1;\n"
     "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2 + 1, 'title', new.id, "
     "new.id, new.title);\n"
     "END"},
    // The conversation's messages are deleted before it (enforced references), and their rows with them.
    {"CREATE TRIGGER IF NOT EXISTS conversations_ad AFTER DELETE ON conversations", "",
     " BEGIN\n"
     "DELETE FROM search_index WHERE rowid = old.rowid * 2 + 1;\n"
     "END"},
};

// How earlier builds stored the message triggers, which rewrote a message's index row at once.
// Their index rows are ours, so replacing them needs no refill.
const Trigger kDirectMessageTriggers[] = {
    {"CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF content ON messages",
     " WHEN old.content IS NOT new.content",
     " BEGIN\n"
     "DELETE FROM search_index WHERE rowid = old.rowid * 2;\n"
     "INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) VALUES (new.rowid * 2, 'message', new.id, "
     "new.conversation_id, new.content);\n"
     "END"},
    {"CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages", "",
     " BEGIN\n"
     "DELETE FROM search_index WHERE rowid = old.rowid * 2;\n"
     "END"},
};

// The six as earlier builds stored them, with or without the update triggers' conditions.
QStringList earlierTriggerStatements(bool conditional)
{
    QStringList out;
    for (size_t i = 0; i < std::size(kTriggers); ++i) {
        // kTriggers[1] and [2] are the message update and delete triggers.
        const Trigger &t = i == 1 || i == 2 ? kDirectMessageTriggers[i - 1] : kTriggers[i];
        out << QString::fromLatin1(t.head) + QLatin1String(conditional ? t.when : "") + QLatin1String(t.body);
    }
    return out;
}

const char *const kNames[] = {"messages_ai",      "messages_au",      "messages_ad",
                              "conversations_ai", "conversations_au", "conversations_ad"};

// What bm25() works out once per query: the average row length and each phrase's weight.
struct RankData {
    double averageLength = 0;
    std::vector<double> weights;
};

int countRow(const Fts5ExtensionApi *, Fts5Context *, void *count)
{
    ++*static_cast<sqlite3_int64 *>(count);
    return SQLITE_OK;
}

RankData *rankData(const Fts5ExtensionApi *api, Fts5Context *fts)
{
    if (auto *data = static_cast<RankData *>(api->xGetAuxdata(fts, 0)))
        return data;
    auto *data = new RankData;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    data->averageLength = double(tokens) / double(rows);
    for (int i = 0, n = api->xPhraseCount(fts); rc == SQLITE_OK && i < n; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, countRow);
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0)
            idf = 1e-6;
        data->weights.push_back(idf);
    }
    if (rc != SQLITE_OK || api->xSetAuxdata(fts, data, [](void *p) { delete static_cast<RankData *>(p); }) != SQLITE_OK) {
        delete data;
        return nullptr;
    }
    return data;
}

// The sum of a docsize record's varints (one per column): the row's length in tokens.
bool recordLength(const unsigned char *p, int size, double *length)
{
    sqlite3_int64 total = 0;
    int i = 0;
    while (i < size) {
        sqlite3_uint64 v = 0;
        int n = 0;
        for (;; ++n) {
            if (i >= size || n == 9)
                return false;
            const unsigned char byte = p[i++];
            if (n == 8) {
                v = (v << 8) | byte;
                break;
            }
            v = (v << 7) | (byte & 0x7f);
            if (!(byte & 0x80))
                break;
        }
        total += sqlite3_int64(v);
    }
    *length = double(total);
    return true;
}

void rank(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *out, int argc, sqlite3_value **argv)
{
    const RankData *data = rankData(api, fts);
    if (!data) {
        sqlite3_result_error(out, "search ranking failed", -1);
        return;
    }
    double length = 0;
    bool known = argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_BLOB
        && recordLength(static_cast<const unsigned char *>(sqlite3_value_blob(argv[0])), sqlite3_value_bytes(argv[0]),
                        &length);
    if (!known) {
        int tokens = 0;
        if (api->xColumnSize(fts, -1, &tokens) != SQLITE_OK) {
            sqlite3_result_error(out, "search ranking failed", -1);
            return;
        }
        length = double(tokens);
    }
    // bm25() with its constants and its order of operations, so the scores are equal to its own.
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    for (int i = 0; i < int(data->weights.size()); ++i) {
        double frequency = 0.0;
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        for (api->xPhraseFirst(fts, i, &it, &column, &offset); column >= 0; api->xPhraseNext(fts, &it, &column, &offset))
            frequency += 1.0;
        score += data->weights[size_t(i)]
            * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * length / data->averageLength)));
    }
    sqlite3_result_double(out, -1.0 * score);
}

} // namespace

void registerRanking(SqliteConnection &db)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
        db.fail(sqlite3_errcode(db.handle()));
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!api)
        throw DatabaseException(QStringLiteral("The full-text engine is missing"), SQLITE_ERROR);
    const int rc = api->xCreateFunction(api, "kv_rank", nullptr, rank, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
}

QStringList triggerStatements()
{
    QStringList out;
    for (const Trigger &t : kTriggers)
        out << QString::fromLatin1(t.head) + QLatin1String(t.when) + QLatin1String(t.body);
    return out;
}

QStringList unconditionalTriggerStatements()
{
    return earlierTriggerStatements(false);
}

QStringList directTriggerStatements()
{
    return earlierTriggerStatements(true);
}

QString pendingTableStatement()
{
    return QString::fromLatin1(kCreatePending);
}

int catchUp(SqliteConnection &db, int limit)
{
    if (isNull(db.scalar(QStringLiteral("SELECT 1 FROM search_pending LIMIT 1"))))
        return 0;
    // The first `limit` pending rows (every one for -1), the same rows in each statement: nothing
    // else writes inside the savepoint. One step: the index never holds a row's old text removed
    // without its new text added.
    const QString rows = QStringLiteral("(SELECT rowid FROM search_pending ORDER BY rowid LIMIT %1)").arg(limit);
    return db.savepoint([&] {
        db.exec(QStringLiteral("DELETE FROM search_index WHERE rowid IN ") + rows);
        db.exec(QStringLiteral("INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) "
                               "SELECT m.rowid * 2, 'message', m.id, m.conversation_id, m.content FROM ")
                + rows + QStringLiteral(" p JOIN messages m ON m.rowid = p.rowid / 2"));
        return int(db.execute(QStringLiteral("DELETE FROM search_pending WHERE rowid IN ") + rows));
    });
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
    db.exec(QStringLiteral("DELETE FROM search_pending"));
    db.exec(QStringLiteral("DELETE FROM search_index"));
    db.exec(QStringLiteral("INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) "
                           "SELECT rowid * 2 + 1, 'title', id, id, title FROM conversations"));
    db.exec(QStringLiteral("INSERT INTO search_index(rowid, kind, ref_id, conversation_id, text) "
                           "SELECT rowid * 2, 'message', id, conversation_id, content FROM messages"));
}

void create(SqliteConnection &db)
{
    db.exec(QString::fromLatin1(kCreatePending));
    db.exec(QString::fromLatin1(kCreateTable));
    for (const QString &t : triggerStatements())
        db.exec(t);
    refill(db);
}

QString createStatement()
{
    return QString::fromLatin1(kCreateTable);
}

bool rebuildChangedTable(SqliteConnection &db)
{
    const SqlValue stored = db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'search_index'"));
    if (isNull(stored) || std::get<QString>(stored) == schema::storedForm(createStatement()))
        return false;
    db.exec(QStringLiteral("DROP TABLE search_index"));
    // Ours from the start, so that the trigger repair after this finds nothing to refill again.
    for (const QString &n : triggerNames())
        db.exec(QStringLiteral("DROP TRIGGER IF EXISTS ") + n);
    create(db);
    return true;
}

bool repairTriggers(SqliteConnection &db)
{
    db.exec(QString::fromLatin1(kCreatePending));
    // Triggers that rewrote a message's index row at once, with or without the conditions, left
    // every index row as ours would have.
    const bool sameRows = schema::triggersStoredAs(db, triggerNames(), directTriggerStatements())
        || schema::triggersStoredAs(db, triggerNames(), unconditionalTriggerStatements());
    if (!schema::replaceChangedTriggers(db, triggerNames(), triggerStatements()))
        return false;
    if (!sameRows)
        refill(db);
    return true;
}

} // namespace kv::search_index
