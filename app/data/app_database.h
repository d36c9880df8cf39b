#pragma once
#include "data/change_capture.h"
#include "data/database_worker.h"
#include "data/db_context.h"
#include "data/live_query.h"
#include "data/records.h"
#include "data/search_hit.h"
#include "data/settings_map.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <memory>

namespace kv {

namespace detail {
template<typename R>
QCoro::Task<R> awaitJob(std::shared_ptr<JobState<R>> state)
{
    if constexpr (std::is_void_v<R>) {
        co_await JobAwaiter<R>(state);
        co_return;
    } else {
        co_return co_await JobAwaiter<R>(state);
    }
}
} // namespace detail

// The only way to the local database. Every statement runs on one worker thread, in the order the
// calls were made; an operation of several statements is one job (and one transaction). Results
// arrive as tasks on the calling thread; failures are DatabaseException (InvalidDataException for
// a write refused before any SQL). A write reports the tables it touched; after its COMMIT the
// watched queries of those tables run again and deliver on their own thread.
class KV_APP_EXPORT AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 9;

    // korvane.sqlite in the application's data folder. Nothing is opened until the first call.
    AppDatabase();
    explicit AppDatabase(QString path, QObject *parent = nullptr);
    // Runs every job already issued, then closes the connection.
    ~AppDatabase() override;

    [[nodiscard]] static QString defaultPath();
    [[nodiscard]] const QString &path() const { return m_path; }

    // Runs fn(DbContext &) on the worker as one job. fn is copied to the worker: capture by value.
    template<typename F>
    [[nodiscard]] QCoro::Task<std::invoke_result_t<F &, DbContext &>> run(F fn)
    {
        using R = std::invoke_result_t<F &, DbContext &>;
        auto state = std::make_shared<detail::JobState<R>>();
        DatabaseWorker::Job job;
        job.run = [state, fn = std::move(fn)](DbContext &ctx) mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn(ctx);
                    state->value.emplace();
                } else {
                    state->value.emplace(fn(ctx));
                }
            } catch (...) {
                state->error = std::current_exception();
            }
        };
        job.finish = [state] { state->finish(); };
        job.fail = [state](std::exception_ptr e) {
            state->error = std::move(e);
            state->finish();
        };
        post(std::move(job));
        return detail::awaitJob<R>(std::move(state));
    }

    // The same, inside one transaction: all of fn's writes commit together or not at all.
    template<typename F>
    [[nodiscard]] auto transaction(F fn)
    {
        return run([fn = std::move(fn)](DbContext &ctx) mutable { return ctx.transaction([&] { return fn(ctx); }); });
    }

    // A watched query over `tables`; it starts at once. query runs on the worker: capture by value.
    template<typename T>
    [[nodiscard]] LiveQueryPtr<T> watch(QStringList tables, std::function<T(DbContext &)> query)
    {
        auto live = std::make_shared<LiveQuery<T>>(this, std::move(tables), std::move(query));
        adopt(live.get());
        live->begin();
        return live;
    }

    // ---- settings ----
    [[nodiscard]] QCoro::Task<std::optional<QString>> getSetting(QString key);
    [[nodiscard]] QCoro::Task<> setSetting(QString key, QString value);
    [[nodiscard]] QCoro::Task<qint64> deleteSetting(QString key);
    // Every key that begins with prefix ("_" and "%" are plain characters here).
    [[nodiscard]] QCoro::Task<qint64> deleteSettingsWithPrefix(QString prefix);
    [[nodiscard]] QCoro::Task<SettingsMap> getAllSettings();
    [[nodiscard]] LiveQueryPtr<SettingsMap> watchAllSettings();

    // ---- profiles ----
    [[nodiscard]] QCoro::Task<std::optional<Profile>> getProfile(QString id);
    // Profile order: sort_order, then created_at.
    [[nodiscard]] LiveQueryPtr<QList<Profile>> watchProfiles();
    [[nodiscard]] QCoro::Task<> upsertProfile(ProfilePatch patch);
    // Hands the profile's conversations to its heir (or deletes them), then deletes the profile.
    [[nodiscard]] QCoro::Task<> deleteProfile(QString id);
    // The active profile when it is another one, else the first other profile; null when none.
    [[nodiscard]] QCoro::Task<std::optional<Profile>> heirOfProfile(QString id);
    [[nodiscard]] QCoro::Task<> releaseProfileChats(QString id);
    [[nodiscard]] QCoro::Task<qint64> setDetectedType(QString id, std::optional<QString> type);
    // Sets only the default model (and updatedAt), so edits of other columns made meanwhile stay.
    [[nodiscard]] QCoro::Task<> setDefaultModel(QString id, QString model);
    [[nodiscard]] QCoro::Task<std::optional<Profile>> profileForEngine(QString serverId, ServerEngine engine);

    // ---- servers ----
    [[nodiscard]] QCoro::Task<std::optional<Server>> getServer(QString id);
    [[nodiscard]] QCoro::Task<std::optional<Server>> getServerByHost(QString host);
    [[nodiscard]] LiveQueryPtr<QList<Server>> watchServers();
    [[nodiscard]] QCoro::Task<> upsertServer(ServerPatch patch);
    // Unbinds the server's profiles, then deletes the server row.
    [[nodiscard]] QCoro::Task<> deleteServer(QString id);

    // ---- conversations ----
    [[nodiscard]] QCoro::Task<std::optional<Conversation>> getConversation(QString id);
    [[nodiscard]] LiveQueryPtr<std::optional<Conversation>> watchConversation(QString id);
    // Chats (not agent conversations): pinned first, then most recently updated.
    [[nodiscard]] LiveQueryPtr<QList<Conversation>> watchAllConversations();
    [[nodiscard]] QCoro::Task<> insertConversation(ConversationPatch patch);
    [[nodiscard]] QCoro::Task<qint64> updateConversation(QString id, ConversationPatch patch);
    [[nodiscard]] QCoro::Task<qint64> touchConversation(QString id);
    [[nodiscard]] QCoro::Task<qint64> setPinned(QString id, bool pinned);
    [[nodiscard]] QCoro::Task<qint64> renameConversation(QString id, QString title);
    [[nodiscard]] QCoro::Task<> moveConversation(QString id, QString profileId);
    // With its agent runs and their steps, its messages' attachment rows and its messages.
    [[nodiscard]] QCoro::Task<> deleteConversation(QString id);

    // ---- messages ----
    // Transcript order: seq, then created_at.
    [[nodiscard]] QCoro::Task<QList<Message>> getMessages(QString conversationId);
    [[nodiscard]] LiveQueryPtr<QList<Message>> watchMessages(QString conversationId);
    [[nodiscard]] QCoro::Task<> insertMessage(MessagePatch patch);
    // Inserts with seq = nextSeq in the same job, so two inserts never take the same number.
    [[nodiscard]] QCoro::Task<qint64> insertMessageWithNextSeq(MessagePatch patch);
    // A user's turn as one transaction: the message with the next seq, its attachment rows (made
    // the message's) and the conversation's updatedAt. Returns the seq; on a failure nothing stays.
    [[nodiscard]] QCoro::Task<qint64> insertUserTurn(MessagePatch message, QList<AttachmentPatch> attachments);
    [[nodiscard]] QCoro::Task<qint64> updateMessage(QString id, MessagePatch patch);
    [[nodiscard]] QCoro::Task<qint64> nextSeq(QString conversationId);
    [[nodiscard]] QCoro::Task<> deleteMessage(QString id);
    [[nodiscard]] QCoro::Task<> deleteMessagesFrom(QString conversationId, qint64 seq);
    [[nodiscard]] QCoro::Task<qint64> markCompacted(QStringList ids, QString summaryId);
    [[nodiscard]] QCoro::Task<> undoCompaction(QString summaryId);
    [[nodiscard]] QCoro::Task<QList<Message>> recentAssistantMessages(QString profileId, QDateTime since);

    // ---- attachments, agent runs, wipe ----
    [[nodiscard]] QCoro::Task<QList<Attachment>> getAttachments(QString messageId);
    // In no particular order.
    [[nodiscard]] QCoro::Task<QList<Attachment>> getAttachmentsForMessages(QStringList messageIds);
    [[nodiscard]] QCoro::Task<> insertAttachment(AttachmentPatch patch);
    [[nodiscard]] LiveQueryPtr<QList<Attachment>> watchAttachmentsForConversation(QString conversationId);
    [[nodiscard]] QCoro::Task<> insertAgentRun(AgentRunPatch patch);
    [[nodiscard]] QCoro::Task<qint64> updateAgentRun(QString id, AgentRunPatch patch);
    [[nodiscard]] QCoro::Task<std::optional<AgentRun>> getAgentRunByToolCall(QString toolCallId);
    // The 200 newest runs, newest first.
    [[nodiscard]] LiveQueryPtr<QList<AgentRun>> watchAgentRuns();
    [[nodiscard]] QCoro::Task<> insertAgentStep(AgentStepPatch patch);
    // Empties every table but leaves nothing queued for other machines (capture off, outbox emptied).
    [[nodiscard]] QCoro::Task<> wipeAll();

    // ---- full-text search ----
    // Each piece of the input as a quoted prefix phrase; "" when the input holds no term.
    [[nodiscard]] static QString ftsQuery(const QString &input);
    [[nodiscard]] LiveQueryPtr<QList<SearchHit>> watchSearch(QString input);

    // ---- change capture ----
    // Runs action(DbContext &) as one transaction with capture off; the flag reads "0" afterwards,
    // also when the action failed (its error is passed on).
    template<typename F>
    [[nodiscard]] auto whileImporting(F action)
    {
        return run([action = std::move(action)](DbContext &ctx) mutable {
            try {
                return ctx.transaction([&] {
                    change_capture::setImporting(ctx, true);
                    if constexpr (std::is_void_v<std::invoke_result_t<F &, DbContext &>>) {
                        action(ctx);
                        change_capture::setImporting(ctx, false);
                    } else {
                        auto result = action(ctx);
                        change_capture::setImporting(ctx, false);
                        return result;
                    }
                });
            } catch (...) {
                change_capture::setImporting(ctx, false);
                throw;
            }
        });
    }
    [[nodiscard]] QCoro::Task<std::optional<nlohmann::ordered_json>> syncRowJson(QString table, QString id);
    [[nodiscard]] QCoro::Task<> upsertSyncRow(QString table, nlohmann::ordered_json row);
    [[nodiscard]] QCoro::Task<> deleteSyncRow(QString table, QString id);
    [[nodiscard]] static qint64 rowVersion(const nlohmann::ordered_json &row) { return change_capture::rowVersion(row); }
    [[nodiscard]] QCoro::Task<QList<SyncOutboxData>> pendingSyncChanges();
    [[nodiscard]] QCoro::Task<> clearSyncChanges(QList<SyncOutboxData> exported);
    [[nodiscard]] QCoro::Task<qint64> countSyncChanges();

    // Completes once every job issued before it has run.
    [[nodiscard]] QCoro::Task<> drain();
    // After the jobs already issued: the connection frees what its caches hold that it can do without.
    [[nodiscard]] QCoro::Task<> releaseMemory();

    // Used by watched queries and the templates above.
    void post(DatabaseWorker::Job job);
    void adopt(LiveQueryBase *live);

Q_SIGNALS:
    // After each commit that wrote to these tables (on this object's thread).
    void tablesChanged(const QStringList &tables);

private:
    void committed(const TouchSet &touched);

    QString m_path;
    QList<QPointer<LiveQueryBase>> m_live;
    std::unique_ptr<DatabaseWorker> m_worker;
};

} // namespace kv
