/*
 * Reads and writes messages, keeping each one's seq, attachments and compaction marks in step.
 * Numbering a message and inserting it share a transaction, so no other job can take the number in
 * between. Patch writes mark the tables or rows they touch by themselves, while raw SQL is
 * followed by explicit touch calls.
 */
#include "data/app_database.h"
#include "data/database_error.h"
#include "data/message_live_query.h"
#include "data/store_operations.h"

namespace kv {

namespace store {

// Insert in the same transaction that asked for the number, or another message may get it too.
qint64 nextSeq(DbContext &ctx, const QString &conversationId)
{
    const SqlValue top =
        ctx.scalar(QStringLiteral("SELECT MAX(seq) FROM messages WHERE conversation_id = ?"), {conversationId});
    // MAX over no rows gives NULL, so an empty conversation starts at -1 + 1 = 0, and one whose
    // highest seq is 4 continues with 5. Gaps below the highest are not filled.
    return (isNull(top) ? -1 : std::get<qint64>(top)) + 1;
}

} // namespace store

namespace {
QString transcriptSql()
{
    return QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? ORDER BY seq, created_at");
}
} // namespace

QCoro::Task<QList<Message>> AppDatabase::getMessages(QString conversationId)
{
    return run([conversationId](DbContext &ctx) { return ctx.select<Message>(transcriptSql(), {conversationId}); });
}

LiveQueryPtr<QList<Message>> AppDatabase::watchMessages(QString conversationId)
{
    // Built here rather than through watch(), because the transcript needs the subclass that
    // patches single rows.
    auto live = std::make_shared<MessageLiveQuery>(this, conversationId);
    adopt(live.get());
    live->begin();
    return live;
}

QCoro::Task<> AppDatabase::insertMessage(MessagePatch patch)
{
    return run([patch](DbContext &ctx) { ctx.insert(patch); });
}

QCoro::Task<qint64> AppDatabase::insertMessageWithNextSeq(MessagePatch patch)
{
    return transaction([patch](DbContext &ctx) mutable {
        // Without a conversation id there is nothing to number within, so seq is 0 and the check
        // inside insert judges the patch.
        const qint64 seq = patch.conversationId.present() ? store::nextSeq(ctx, *patch.conversationId) : 0;
        patch.seq = seq;
        ctx.insert(patch);
        return seq;
    });
}

QCoro::Task<qint64> AppDatabase::insertUserTurn(MessagePatch message, QList<AttachmentPatch> attachments)
{
    return transaction([message, attachments](DbContext &ctx) mutable {
        // Both ids are dereferenced below, so the turn is refused before anything is written.
        if (!message.conversationId.present() || !message.id.present())
            throw InvalidDataException(QStringLiteral("A user's turn needs its message id and conversation id."));
        const QString conversationId = *message.conversationId;
        const qint64 seq = store::nextSeq(ctx, conversationId);
        message.seq = seq;
        // The message goes in first, so its row exists by the time the attachments name it.
        ctx.insert(message);
        for (AttachmentPatch &a : attachments) {
            // Overwrites whatever message id the attachment patch carried.
            a.messageId = *message.id;
            ctx.insert(a);
        }
        ConversationPatch touch;
        // Moves the conversation up in the chat list, in the same commit as the message.
        touch.updatedAt = QDateTime::currentDateTime();
        ctx.updateByKey(touch, conversationId);
        return seq;
    });
}

QCoro::Task<qint64> AppDatabase::updateMessage(QString id, MessagePatch patch)
{
    return run([id, patch](DbContext &ctx) { return ctx.updateByKey(patch, id); });
}

QCoro::Task<qint64> AppDatabase::nextSeq(QString conversationId)
{
    // The number is not reserved: another job may use it before the caller writes. To number and
    // insert in one go, use insertMessageWithNextSeq.
    return run([conversationId](DbContext &ctx) { return store::nextSeq(ctx, conversationId); });
}

QCoro::Task<> AppDatabase::deleteMessage(QString id)
{
    return transaction([id](DbContext &ctx) {
        ctx.execute(QStringLiteral("DELETE FROM attachments WHERE message_id = ?"), {id});
        ctx.execute(QStringLiteral("DELETE FROM messages WHERE id = ?"), {id});
        ctx.touch(QStringLiteral("attachments"));
        ctx.touch(QStringLiteral("messages"));
    });
}

QCoro::Task<> AppDatabase::deleteMessagesFrom(QString conversationId, qint64 seq)
{
    return transaction([conversationId, seq](DbContext &ctx) {
        // Attachments go while their messages are still there, since the subquery finds them
        // through those rows. The bound is inclusive: seq 5 removes message 5 and everything after
        // it.
        ctx.execute(QStringLiteral("DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE "
                                   "conversation_id = ? AND seq >= ?)"),
                    {conversationId, seq});
        ctx.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ? AND seq >= ?"), {conversationId, seq});
        ctx.touch(QStringLiteral("attachments"));
        ctx.touch(QStringLiteral("messages"));
    });
}

QCoro::Task<qint64> AppDatabase::markCompacted(QStringList ids, QString summaryId)
{
    return transaction([ids, summaryId](DbContext &ctx) {
        MessagePatch c;
        c.compacted = true;
        c.compactedInto = summaryId;
        c.updatedAt = QDateTime::currentDateTime();
        // Counts the rows really changed; an id without a message adds 0 and does not stop the
        // rest.
        qint64 n = 0;
        for (const QString &id : ids)
            n += ctx.updateByKey(c, id);
        return n;
    });
}

QCoro::Task<> AppDatabase::undoCompaction(QString summaryId)
{
    // With a stored updated_at of 1000, a clock reading 990 gives 1001 and one reading 2000 gives
    // 2000, so a clock that runs behind cannot make the undo look older.
    return transaction([summaryId](DbContext &ctx) {
        // Strictly newer than the compaction mark, so every machine that saw the mark takes the undo.
        ctx.execute(QStringLiteral("UPDATE messages SET compacted = 0, compacted_into = NULL, "
                                   "updated_at = max(?, updated_at + 1) WHERE compacted_into = ?"),
                    {toSql(QDateTime::currentDateTime()), summaryId});
        ctx.execute(QStringLiteral("DELETE FROM attachments WHERE message_id = ?"), {summaryId});
        // The summary goes last, when no message points to it through compacted_into any longer.
        ctx.execute(QStringLiteral("DELETE FROM messages WHERE id = ?"), {summaryId});
        ctx.touch(QStringLiteral("attachments"));
        ctx.touch(QStringLiteral("messages"));
    });
}

QCoro::Task<QList<Message>> AppDatabase::recentAssistantMessages(QString profileId, QDateTime since)
{
    return run([profileId, since](DbContext &ctx) {
        // Newest first, so the limit drops the oldest when more than 200 match. A message created
        // exactly at since is left out.
        return ctx.select<Message>(
            QStringLiteral("SELECT m.* FROM messages m INNER JOIN conversations c ON c.id = m.conversation_id "
                           "WHERE c.profile_id = ? AND m.role = 'assistant' AND m.created_at > ? "
                           "AND m.status = 'complete' ORDER BY m.created_at DESC LIMIT 200"),
            {profileId, toSql(since)});
    });
}

} // namespace kv
