/*
 * Runs the context dialog's store read and compaction as coroutines, turning an exception thrown
 * while awaiting into an empty optional.
 */
#include "features/compaction/context_actions.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "engine/state/reply_compaction.h"
#include "engine/compaction/compaction_providers.h"

namespace kv {

QCoro::Task<std::optional<QString>> ContextActions::modelLimit(QString model)
{
    // The shared pointer lives in the coroutine frame and keeps the database alive across the
    // await.
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    try {
        co_return co_await db->getSetting(CompactionKeys::modelLimit(model));
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> ContextActions::compactNow(QString conversationId)
{
    const std::shared_ptr<ReplyCompaction> compaction = replyCompactionProvider.read();
    try {
        // Awaited inside the try block; returning the task unawaited would let its exception
        // escape the handler.
        co_return co_await compaction->compactNow(conversationId);
    } catch (...) {
        co_return std::nullopt; // failures arrive as the controller's compaction error
    }
}

} // namespace kv
