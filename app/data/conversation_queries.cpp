/*
 * Reads and writes conversations by giving run, watch or transaction a function that works on a
 * DbContext. Work that spans several statements goes through transaction, so it takes effect whole
 * or not at all. The small setters build a patch holding just their fields and pass it to
 * updateConversation, which marks one row as touched, while inserts and deletes mark whole tables.
 * Those marks are what makes the watched queries run again.
 */
#include "data/app_database.h"
#include "data/store_operations.h"

namespace kv {

namespace {
QDateTime now() { return QDateTime::currentDateTime(); }
} // namespace

namespace store {

// Opens no transaction itself, so call it inside one: a failure between two of the five deletes
// would otherwise leave half a conversation.
void deleteConversation(DbContext &ctx, const QString &id)
{
    // Runs and steps refer to their conversation through enforced references: they go first.
    ctx.execute(QStringLiteral("DELETE FROM agent_steps WHERE run_id IN (SELECT id FROM agent_runs WHERE "
                               "conversation_id = ?)"),
                {id});
    ctx.execute(QStringLiteral("DELETE FROM agent_runs WHERE conversation_id = ?"), {id});
    // A subquery rather than one parameter per message id: no limit on the transcript's length.
    ctx.execute(QStringLiteral("DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE "
                               "conversation_id = ?)"),
                {id});
    ctx.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ?"), {id});
    ctx.execute(QStringLiteral("DELETE FROM conversations WHERE id = ?"), {id});
    // execute() records nothing, so the tables are marked by hand, even those where no row
    // matched.
    for (const char *t : {"agent_steps", "agent_runs", "attachments", "messages", "conversations"})
        ctx.touch(QLatin1String(t));
}

} // namespace store

QCoro::Task<std::optional<Conversation>> AppDatabase::getConversation(QString id)
{
    return run([id](DbContext &ctx) {
        return ctx.selectOne<Conversation>(QStringLiteral("SELECT * FROM conversations WHERE id = ?"), {id});
    });
}

LiveQueryPtr<std::optional<Conversation>> AppDatabase::watchConversation(QString id)
{
    return watch<std::optional<Conversation>>({QStringLiteral("conversations")}, [id](DbContext &ctx) {
        return ctx.selectOne<Conversation>(QStringLiteral("SELECT * FROM conversations WHERE id = ?"), {id});
    });
}

LiveQueryPtr<QList<Conversation>> AppDatabase::watchAllConversations()
{
    return watch<QList<Conversation>>({QStringLiteral("conversations")}, [](DbContext &ctx) {
        return ctx.select<Conversation>(
            QStringLiteral("SELECT * FROM conversations WHERE kind = 'chat' ORDER BY pinned DESC, updated_at DESC"));
    });
}

QCoro::Task<> AppDatabase::insertConversation(ConversationPatch patch)
{
    return run([patch](DbContext &ctx) { ctx.insert(patch); });
}

QCoro::Task<qint64> AppDatabase::updateConversation(QString id, ConversationPatch patch)
{
    // The count is 0 when no row has this id, and also when the patch is empty, as then no SQL is
    // sent.
    return run([id, patch](DbContext &ctx) { return ctx.updateByKey(patch, id); });
}

QCoro::Task<qint64> AppDatabase::touchConversation(QString id)
{
    ConversationPatch c;
    c.updatedAt = now();
    return updateConversation(id, c);
}

QCoro::Task<qint64> AppDatabase::setPinned(QString id, bool pinned)
{
    // updatedAt stays out of the patch, so pinning changes the group a conversation is listed in
    // but not its place by last activity.
    ConversationPatch c;
    c.pinned = pinned;
    return updateConversation(id, c);
}

QCoro::Task<qint64> AppDatabase::renameConversation(QString id, QString title)
{
    ConversationPatch c;
    c.title = title;
    c.updatedAt = now();
    return updateConversation(id, c);
}

QCoro::Task<> AppDatabase::moveConversation(QString id, QString profileId)
{
    return transaction([id, profileId](DbContext &ctx) {
        const auto profile = ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM profiles WHERE id = ?"), {profileId});
        // An unknown profile ends the move without an error and leaves the conversation as it was.
        if (!profile)
            return;
        ConversationPatch c;
        c.profileId = profileId;
        // The conversation takes on the new profile's default model, replacing the one it had.
        c.model = profile->defaultModel;
        (void)ctx.updateByKey(c, id);
    });
}

QCoro::Task<> AppDatabase::deleteConversation(QString id)
{
    return transaction([id](DbContext &ctx) { store::deleteConversation(ctx, id); });
}

} // namespace kv
