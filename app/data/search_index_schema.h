#pragma once
#include "kv_export.h"

#include <QStringList>

namespace kv {

class SqliteConnection;

namespace search_index {

// The six triggers that keep search_index in step, in creation order. Index rows are keyed by the
// source row's rowid (message: rowid * 2, title: rowid * 2 + 1), so the update and delete triggers
// are rowid lookups instead of scans over the UNINDEXED ref_id column.
[[nodiscard]] KV_APP_EXPORT QStringList triggerStatements();
[[nodiscard]] KV_APP_EXPORT QStringList triggerNames();
// The six as earlier builds wrote them, which rewrote a message's index row at every change of its
// text: with the conditions on the update triggers, and without.
[[nodiscard]] KV_APP_EXPORT QStringList directTriggerStatements();
[[nodiscard]] KV_APP_EXPORT QStringList unconditionalTriggerStatements();
// search_pending: the message rows whose changed text the index has still to read.
[[nodiscard]] KV_APP_EXPORT QString pendingTableStatement();
// Brings the index up to date with the messages noted in search_pending, the first `limit` of
// them (every one for -1), in one step; returns how many it read. Runs inside or outside a
// transaction.
KV_APP_EXPORT int catchUp(SqliteConnection &db, int limit = -1);
// Creates the index and its triggers when absent, then refills it from the tables.
KV_APP_EXPORT void create(SqliteConnection &db);
// Empties the index and fills it from conversations and messages.
KV_APP_EXPORT void refill(SqliteConnection &db);
// The index's CREATE statement.
[[nodiscard]] KV_APP_EXPORT QString createStatement();
// Drops and makes again, filled, an index stored with another definition (an older build's).
// Returns true when it had to.
KV_APP_EXPORT bool rebuildChangedTable(SqliteConnection &db);
// Replaces triggers whose stored text is not ours (or that are missing), then refills once unless
// they were the unconditional form, whose index rows are ours. Returns true when it had to replace.
KV_APP_EXPORT bool repairTriggers(SqliteConnection &db);
// Adds the ranking function kv_rank(search_index, docsize record) to the connection: FTS5's bm25()
// to the last bit, with the row's length read from the joined search_index_docsize row, a
// sequential read, instead of a lookup per row.
KV_APP_EXPORT void registerRanking(SqliteConnection &db);

} // namespace search_index
} // namespace kv
