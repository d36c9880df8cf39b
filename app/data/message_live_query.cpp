/*
 * Keeps a live transcript current at the lowest cost. tablesChanged collects what the commits
 * touched, and nextQuery spends that on either a full read or a patch of the last delivered list.
 */
#include "data/message_live_query.h"

#include <algorithm>
#include <utility>

namespace kv {

namespace {
QList<Message> transcript(DbContext &ctx, const QString &conversationId)
{
    return ctx.select<Message>(QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? ORDER BY seq, created_at"),
                               {conversationId});
}
} // namespace

MessageLiveQuery::MessageLiveQuery(AppDatabase *db, QString conversationId)
    : LiveQuery<QList<Message>>(db, {QStringLiteral("messages")},
                                [conversationId](DbContext &ctx) { return transcript(ctx, conversationId); }),
      m_conversationId(std::move(conversationId))
{
}

// Marks add up across calls, since several commits may pass before the next run begins.
void MessageLiveQuery::tablesChanged(const TouchSet &touched)
{
    const TouchSet::Table &t = touched.tables.value(QStringLiteral("messages"));
    if (t.whole)
        m_full = true;
    else
        m_rows.unite(t.rows);
    rerun();
}

MessageLiveQuery::Query MessageLiveQuery::nextQuery()
{
    if (m_full || !value()) {
        m_full = false;
        m_rows.clear();
        return LiveQuery::nextQuery();
    }
    // Taking the set empties it, so rows touched from here on belong to the following run.
    const QSet<QString> rows = std::exchange(m_rows, {});
    // Everything is captured by value because the function runs on the worker, away from this
    // object's thread.
    return [cached = *value(), rows, cid = m_conversationId](DbContext &ctx) {
        QList<Message> list = cached;
        for (const QString &id : rows) {
            const auto row = ctx.selectOne<Message>(
                QStringLiteral("SELECT * FROM messages WHERE id = ? AND conversation_id = ?"), {id, cid});
            const auto it = std::find_if(list.begin(), list.end(), [&](const Message &m) { return m.id == id; });
            if (!row && it == list.end())
                continue; // a row of another conversation
            // The list is ordered by seq, so a row is replaced in place just when its seq is
            // unchanged. A row going from seq 7 to 9 would have to move, and the list is read
            // anew.
            if (!row || it == list.end() || row->seq != it->seq)
                return transcript(ctx, cid); // cannot patch: read it all
            *it = *row;
        }
        return list;
    };
}

} // namespace kv
