/*
 * Runs model changes as coroutines that return a failure's text instead of throwing, so callers
 * need no try block around the await.
 */
#include "features/models/model_actions.h"

#include "adapters/model_manager.h"
#include "core/providers/async_value.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "data/app_database.h"

namespace kv {

QCoro::Task<std::optional<QString>> runModelAction(QString profileId, QString key, std::function<QCoro::Task<>()> action)
{
    std::optional<QString> failure;
    try {
        co_await pendingModelOpsProvider.notifier().run(key, std::move(action));
    } catch (...) {
        failure = exceptionMessage(std::current_exception());
    }
    // Reached after success and failure alike, so the cached models are dropped even when the
    // action failed.
    modelManagerProvider.invalidate(profileId);
    modelsProvider(profileId).invalidate();
    co_return failure;
}

QCoro::Task<std::optional<QString>> setDefaultModel(QString profileId, QString model)
{
    // The shared pointer lives in the coroutine, so the database object stays alive across the
    // wait.
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    try {
        co_await db->setDefaultModel(profileId, model);
    } catch (...) {
        co_return exceptionMessage(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace kv
