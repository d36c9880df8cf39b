/*
 * Stores and reads attachments, agent runs and their steps, and empties the database. Each call
 * packs its SQL into a job for the database worker, capturing arguments by value because the job
 * outlives the call. The watched lists are read again after a commit that touched their tables,
 * except that the attachment list of a conversation is sent again from its cache when only
 * messages changed.
 */
#include "data/app_database.h"

namespace kv {

namespace {

// A conversation's attachments. When only messages changed the rows cannot have changed (the
// join is on the message id, and attachments go before their message), so the cached list is
// delivered again without a read.
class AttachmentLiveQuery : public LiveQuery<QList<Attachment>> {
public:
    // Both tables are named so that a commit to either one reaches tablesChanged below. The rows
    // come in no set order.
    AttachmentLiveQuery(AppDatabase *db, QString conversationId)
        : LiveQuery<QList<Attachment>>(db, {QStringLiteral("attachments"), QStringLiteral("messages")},
                                       [conversationId](DbContext &ctx) {
                                           return ctx.select<Attachment>(
                                               QStringLiteral("SELECT a.* FROM attachments a INNER JOIN messages m ON "
                                                              "m.id = a.message_id WHERE m.conversation_id = ?"),
                                               {conversationId});
                                       })
    {
    }

protected:
    void tablesChanged(const TouchSet &touched) override
    {
        // Called only when at least one of the two tables was touched, so the else branch means
        // messages alone. A commit that touches both takes the first branch and reads again.
        if (touched.touches(QStringLiteral("attachments")))
            rerun();
        else
            redeliver();
    }
};

} // namespace

QCoro::Task<QList<Attachment>> AppDatabase::getAttachments(QString messageId)
{
    return run([messageId](DbContext &ctx) {
        return ctx.select<Attachment>(QStringLiteral("SELECT * FROM attachments WHERE message_id = ? ORDER BY created_at"),
                                      {messageId});
    });
}

QCoro::Task<QList<Attachment>> AppDatabase::getAttachmentsForMessages(QStringList messageIds)
{
    return run([messageIds](DbContext &ctx) {
        QList<Attachment> out;
        // In slices, so that no list runs into SQLite's limit on parameters.
        constexpr qsizetype kSlice = 500;
        // 1200 ids give slices of 500, 500 and 200; an empty list runs no query. All slices belong
        // to one job, so no other job's write lands between them. An id repeated within a slice
        // yields its rows once, but repeated in two slices it yields them twice.
        for (qsizetype i = 0; i < messageIds.size(); i += kSlice) {
            const QStringList slice = messageIds.mid(i, kSlice);
            SqlValues binds(slice.begin(), slice.end());
            out += ctx.select<Attachment>(
                QStringLiteral("SELECT * FROM attachments WHERE message_id IN (%1)").arg(placeholders(slice.size())),
                binds);
        }
        return out;
    });
}

QCoro::Task<> AppDatabase::insertAttachment(AttachmentPatch patch)
{
    return run([patch](DbContext &ctx) { ctx.insert(patch); });
}

LiveQueryPtr<QList<Attachment>> AppDatabase::watchAttachmentsForConversation(QString conversationId)
{
    // Repeats the steps of watch(), which can build only a plain LiveQuery without the override
    // above. adopt() stores a QPointer, which does not keep the query alive.
    auto live = std::make_shared<AttachmentLiveQuery>(this, conversationId);
    adopt(live.get());
    live->begin();
    return live;
}

QCoro::Task<> AppDatabase::insertAgentRun(AgentRunPatch patch)
{
    return run([patch](DbContext &ctx) { ctx.insert(patch); });
}

QCoro::Task<qint64> AppDatabase::updateAgentRun(QString id, AgentRunPatch patch)
{
    return run([id, patch](DbContext &ctx) { return ctx.updateByKey(patch, id); });
}

QCoro::Task<std::optional<AgentRun>> AppDatabase::getAgentRunByToolCall(QString toolCallId)
{
    return run([toolCallId](DbContext &ctx) {
        return ctx.selectOne<AgentRun>(QStringLiteral("SELECT * FROM agent_runs WHERE tool_call_id = ?"), {toolCallId});
    });
}

LiveQueryPtr<QList<AgentRun>> AppDatabase::watchAgentRuns()
{
    // Only agent_runs is watched, so a commit that touches just the steps does not refresh this
    // list.
    return watch<QList<AgentRun>>({QStringLiteral("agent_runs")}, [](DbContext &ctx) {
        return ctx.select<AgentRun>(QStringLiteral("SELECT * FROM agent_runs ORDER BY created_at DESC LIMIT 200"));
    });
}

QCoro::Task<> AppDatabase::insertAgentStep(AgentStepPatch patch)
{
    return run([patch](DbContext &ctx) { ctx.insert(patch); });
}

QCoro::Task<> AppDatabase::wipeAll()
{
    return transaction([](DbContext &ctx) {
        // Capture off: a wipe here must never become deletes on the other machines.
        change_capture::setImporting(ctx, true);
        // Rows go before the rows they point to, such as attachments before messages and messages
        // before conversations. One transaction covers the whole wipe, so a failed delete leaves
        // everything in place.
        for (const char *t : {"agent_steps", "agent_runs", "attachments", "messages", "conversations", "profiles",
                              "servers", "settings"}) {
            ctx.execute(QStringLiteral("DELETE FROM %1").arg(QLatin1String(t)));
            // Reports the table, so that watched queries over it run again after the commit.
            ctx.touch(QLatin1String(t));
        }
        ctx.execute(QStringLiteral("DELETE FROM search_index"));
        ctx.execute(QStringLiteral("DELETE FROM search_pending"));
        // Turning capture off stops new entries only; changes queued before the wipe have to be
        // removed here.
        ctx.execute(QStringLiteral("DELETE FROM sync_outbox"));
        ctx.touch(QStringLiteral("sync_outbox"));
    });
}

} // namespace kv
