// Loading the chosen model on a llama.cpp router before the first request of a reply.
#include "engine/chat_controller.h"

#include "adapters/adapter_provider.h"
#include "core/providers/await_provider.h"
#include "core/state/model_providers.h"
#include "core/client/openai_client.h"
#include "engine/request/model_choice.h"
#include "engine/reply_run.h"

#include <QPointer>

namespace kv {

// True when the reply may go on; false when the row was ended (load failed or Stop).
QCoro::Task<bool> ChatController::loadModel(RunPtr run, QString profileId, QString model)
{
    // Guards the callbacks as well as the code after the wait: they run while the load is being
    // awaited, when the controller may already be gone.
    QPointer<ChatController> self(this);
    const QString conversationId = run->conversationId();
    std::exception_ptr failure;
    // Stop and failure are only noted in the handlers; finish and fail must be awaited, which a
    // handler cannot do.
    bool stopped = false;
    try {
        const std::shared_ptr<ServerAdapter> adapter = co_await awaitProvider(adapterProvider(profileId));
        // Without an adapter nothing can be loaded from here, so the reply goes on to its request.
        if (!adapter)
            co_return true;
        ModelLoadWait wait;
        wait.pollInterval = limits.loadPollInterval;
        wait.limit = limits.loadLimit;
        wait.stop = run->stopToken();
        wait.onWaiting = [self, conversationId, model] {
            if (!self)
                return;
            auto loading = self->state().modelLoading;
            loading.insert(conversationId, model);
            self->publish({.modelLoading = loading});
        };
        wait.onDone = [self, conversationId, profileId] {
            // Done before the test of self because the model list does not depend on the
            // controller: it is out of date after a load either way.
            modelsProvider(profileId).invalidate();
            if (!self)
                return;
            auto loading = self->state().modelLoading;
            loading.remove(conversationId);
            self->publish({.modelLoading = loading});
        };
        co_await ensureModelLoaded(adapter, model, wait);
    } catch (const LoadStoppedException &) {
        stopped = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    // The row is ended before false is returned; prepare relies on that and just leaves.
    if (stopped) {
        co_await finish(run, MessageStatus::Stopped);
        co_return false;
    }
    if (failure) {
        co_await fail(run, loadFailureText(model, failure));
        co_return false;
    }
    co_return true;
}

} // namespace kv
