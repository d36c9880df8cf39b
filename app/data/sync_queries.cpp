/*
 * Forwards each sync call to the change_capture function of the same name, as a job given to run,
 * which supplies the DbContext; arguments are captured by value so that the job holds its own
 * copies.
 */
#include "data/app_database.h"

namespace kv {

QCoro::Task<std::optional<nlohmann::ordered_json>> AppDatabase::syncRowJson(QString table, QString id)
{
    return run([table, id](DbContext &ctx) { return change_capture::syncRowJson(ctx, table, id); });
}

QCoro::Task<> AppDatabase::upsertSyncRow(QString table, nlohmann::ordered_json row)
{
    return run([table, row](DbContext &ctx) { change_capture::upsertSyncRow(ctx, table, row); });
}

QCoro::Task<> AppDatabase::deleteSyncRow(QString table, QString id)
{
    return run([table, id](DbContext &ctx) { change_capture::deleteSyncRow(ctx, table, id); });
}

QCoro::Task<QList<SyncOutboxData>> AppDatabase::pendingSyncChanges()
{
    return run([](DbContext &ctx) { return change_capture::pendingSyncChanges(ctx); });
}

QCoro::Task<> AppDatabase::clearSyncChanges(QList<SyncOutboxData> exported)
{
    // Passes on the very entries that were exported, so the clearing is told which ones it
    // concerns.
    return run([exported](DbContext &ctx) { change_capture::clearSyncChanges(ctx, exported); });
}

QCoro::Task<qint64> AppDatabase::countSyncChanges()
{
    return run([](DbContext &ctx) { return change_capture::countSyncChanges(ctx); });
}

} // namespace kv
