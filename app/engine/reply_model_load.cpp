// Loading the chosen model on a llama.cpp router before the first request of a reply.
#include "engine/reply_loop.h"

#include "adapters/adapter_provider.h"
#include "core/providers/await_provider.h"
#include "core/state/model_providers.h"
#include "core/client/openai_client.h"
#include "engine/request/model_choice.h"
#include "engine/reply_run.h"


namespace kv {

// True when the reply may go on; false when the row was ended (load failed or Stop).
QCoro::Task<bool> ReplyLoop::loadModel(QString profileId, QString model)
{
    // Copied out of the run first, because the callbacks below capture it and can be called while
    // this coroutine is suspended.
    const QString conversationId = m_run->conversationId();
    std::exception_ptr failure;
    bool stopped = false;
    try {
        const std::shared_ptr<ServerAdapter> adapter = co_await awaitProvider(adapterProvider(profileId));
        // Without an adapter for the profile there is nothing to load, so the reply goes on as it
        // is.
        if (!adapter)
            co_return true;
        ModelLoadWait wait;
        wait.pollInterval = limits().loadPollInterval;
        wait.limit = limits().loadLimit;
        wait.stop = m_run->stopToken();
        // The callbacks hold the loop weakly, so a pending wait does not keep a finished loop
        // alive; each one locks it and checks alive() before publishing.
        const std::weak_ptr<ReplyLoop> weak = weak_from_this();
        wait.onWaiting = [weak, conversationId, model] {
            const auto self = weak.lock();
            if (!self || !self->alive())
                return;
            auto loading = self->state().modelLoading;
            loading.insert(conversationId, model);
            self->publish({.modelLoading = loading});
        };
        wait.onDone = [weak, conversationId, profileId] {
            // Runs before the alive check: the cached model list is dropped even when the loop has
            // gone in the meantime.
            modelsProvider(profileId).invalidate();
            const auto self = weak.lock();
            if (!self || !self->alive())
                return;
            auto loading = self->state().modelLoading;
            loading.remove(conversationId);
            self->publish({.modelLoading = loading});
        };
        co_await ensureModelLoaded(adapter, model, wait);
    } catch (const LoadStoppedException &) {
        // A handler cannot contain co_await, so both handlers only note what happened and the row
        // is ended below, outside the try block.
        stopped = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A loop that is no longer alive returns false without touching the row.
    if (!alive())
        co_return false;
    if (stopped) {
        co_await finish(MessageStatus::Stopped);
        co_return false;
    }
    if (failure) {
        co_await fail(loadFailureText(model, failure));
        co_return false;
    }
    co_return true;
}

} // namespace kv
