// A reply from its start: preparation of the run, the request of each step, the end of the run.
#include "engine/chat_controller.h"

#include "adapters/server_adapter.h"
#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/client/connection_errors.h"
#include "core/state/model_providers.h"
#include "core/client/openai_client.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "core/providers/await_provider.h"
#include "engine/request/model_choice.h"
#include "engine/request/project_prompt.h"
#include "engine/reply_run.h"
#include "tools/tool_log_store.h"
#include "tools/tool_settings.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

namespace kv {

namespace {

// Started without being awaited, so it may finish after modelsWithin has returned. The shared list
// and latch keep its late write valid, and the id is taken by value for the same reason.
QCoro::Task<> fetchModels(QString profileId, std::shared_ptr<QList<ModelInfo>> out,
                          std::shared_ptr<CompletionLatch> done)
{
    *out = co_await modelsOrEmpty(profileId); // empty: the reply goes on without one
    // Set after the list is written, so a waiter woken by the fetch reads the full result.
    done->set();
}

// The model list fetched again, within a time limit; a failure or the limit gives an empty list.
// Stop ends the wait at once.
QCoro::Task<QList<ModelInfo>> modelsWithin(QString profileId, std::chrono::milliseconds limit,
                                           CancellationTokenPtr stop)
{
    modelsProvider(profileId).invalidate();
    auto done = CompletionLatch::create();
    auto result = std::make_shared<QList<ModelInfo>>();
    (void)fetchModels(profileId, result, done);
    // The fetch, this timer and Stop all set the same latch, and the first one ends the wait. If
    // the timer or Stop wins, the list has not been written yet and comes back empty.
    QTimer::singleShot(limit, [done] { done->set(); });
    const auto onStop = [done] { done->set(); };
    const CancellationToken::Remover remove = stop->onCancel(onStop);
    co_await done->wait();
    // Takes the callback off the stop token, which lives on with the run after this wait.
    remove();
    co_return *result;
}

} // namespace

// Runs prepare and, if that allows it, the loop, then cleans up on one shared path for success,
// stop and failure. An exception is turned into an error on the row only when the run already has
// a message id; before that there is no row to mark.
QCoro::Task<> ChatController::generate(RunPtr run)
{
    QPointer<ChatController> self(this);
    std::exception_ptr failure;
    try {
        const bool prepared = co_await prepare(run);
        if (prepared)
            co_await loop(run);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and recording the
        // failure needs the store.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Whatever happened, the reply ends here and the conversation is free again.
    if (failure && !run->messageId().isEmpty())
        co_await failAnyway(run, exceptionMessage(failure));
    if (!self)
        co_return;
    // Drops live text that is still there at the end, for instance after a failure; other replies'
    // entries stay in the copied map.
    if (!run->messageId().isEmpty() && state().live.contains(run->messageId())) {
        auto live = state().live;
        live.remove(run->messageId());
        publish({.live = live});
    }
    unmarkStreaming(run->conversationId());
}

// Ends the row as an error after an unexpected failure. The row may refuse the live text (the
// very write that failed), so the status and error are then written alone.
QCoro::Task<> ChatController::failAnyway(RunPtr run, QString text)
{
    const QString messageId = run->messageId();
    // Carries the outcome out of the handler, where the second write could not be awaited.
    bool failed = false;
    try {
        co_await fail(run, text);
    } catch (...) {
        failed = true;
    }
    if (!failed)
        co_return;
    try {
        MessagePatch row;
        row.status = MessageStatus::Error;
        row.error = std::optional<QString>(text);
        row.updatedAt = QDateTime::currentDateTime();
        co_await database()->updateMessage(messageId, row);
    } catch (...) {
        // nothing more can be written; the state is still cleared by the caller
    }
}

// Called between the steps of prepare, as each wait is a chance for Stop to arrive. When it gives
// true the row is already finished as stopped, and the caller only has to return.
QCoro::Task<bool> ChatController::endIfStopped(RunPtr run)
{
    if (!run->stopped())
        co_return false;
    co_await finish(run, MessageStatus::Stopped);
    co_return true;
}

// Gathers what the steps of the reply need into a ReplyContext and hands it to the run. True means
// the loop may start. False means there is nothing left to do: the row was ended by a stop or a
// failure, or the conversation or the controller is gone.
QCoro::Task<bool> ChatController::prepare(RunPtr run)
{
    QPointer<ChatController> self(this);
    auto db = database();
    const auto conversation = co_await db->getConversation(run->conversationId());
    if (!conversation || !self)
        co_return false;
    ReplyContext context;
    context.conversation = *conversation;
    const QString profileId = conversation->profileId;
    // The row comes before the client, the model list and the tools, so that a failure or stop in
    // any of these has a message to be recorded on. The model stored here is the conversation's
    // own and may be unset.
    co_await newAssistantRow(run, conversation->model);
    if (!self)
        co_return false;
    markStreaming(run->conversationId(), run->messageId());
    const bool stopped1 = co_await endIfStopped(run);
    if (stopped1)
        co_return false;

    // Holds the message until after the handler, since fail has to be awaited.
    std::optional<QString> clientError;
    try {
        context.client = co_await awaitProvider(clientProvider(profileId));
    } catch (...) {
        clientError = exceptionMessage(std::current_exception());
    }
    if (!self)
        co_return false;
    if (clientError) {
        // The next reply reads the key and builds the client again.
        apiKeyProvider(profileId).invalidate();
        clientProvider(profileId).invalidate();
        co_await fail(run, *clientError);
        co_return false;
    }
    if (!context.client) {
        co_await fail(run, QStringLiteral("No connection profile for this chat."));
        co_return false;
    }
    const bool stopped2 = co_await endIfStopped(run);
    if (stopped2)
        co_return false;

    // The list is only a help: the conversation's or the profile's model is also given to
    // chooseModel, so a slow or failing server delays the reply by at most the limit.
    const QList<ModelInfo> models = co_await modelsWithin(profileId, limits.modelListLimit, run->stopToken());
    const auto profile = co_await db->getProfile(profileId);
    context.model = chooseModel(conversation->model, profile ? profile->defaultModel : std::nullopt, models);
    const auto info = modelInfoFor(context.model, models);
    const bool stopped3 = co_await endIfStopped(run);
    if (stopped3)
        co_return false;

    // Only a llama.cpp server with a chosen model takes this step. On false, loadModel has ended
    // the row itself.
    if (context.client->type() == ServerType::llamaCpp && context.model) {
        const bool ready = co_await loadModel(run, profileId, *context.model);
        if (!ready)
            co_return false;
    }

    context.capabilities = ModelCapabilities::fromModel(info);
    // A refusal seen in an earlier reply outweighs what the model list reports. Images are
    // remembered by profile, effort further down by model key.
    if (m_fallbacks.noImages.contains(profileId))
        context.capabilities.acceptsImages = false;
    context.settings = co_await db->getAllSettings();
    context.projectRoot = co_await projectRoot(context.conversation);
    std::vector<std::shared_ptr<Tool>> tools;
    if (context.conversation.toolsEnabled)
        tools = co_await buildTools(context.conversation, context.projectRoot);
    if (!self)
        co_return false;
    auto registry = std::make_shared<ToolRegistry>(tools, context.settings, ToolLogStore::appSupport());
    // Stored before the compaction check at the end, because the compaction reads this figure
    // through its toolDefinitionTokens hook. With tools turned off the estimate is made from an
    // empty list.
    m_toolDefinitionTokens.insert(run->conversationId(), toolDefinitionEstimate(tools));
    context.resolver = resolverFor(run);
    context.systemPrompt = co_await systemPromptOf(context.conversation, context.projectRoot, context.settings);
    if (!self)
        co_return false;
    const std::optional<ToolArgs> definitions = registry->definitions();
    // An empty or missing array leaves the definitions unset, so no empty tool list is passed on.
    if (definitions && definitions->is_array() && !definitions->empty())
        context.definitions = std::vector<nlohmann::ordered_json>(definitions->begin(), definitions->end());
    context.stepBudget = ToolSettings::fromMap(context.settings).maxSteps;
    if (!m_fallbacks.noEffort.contains(context.modelKey())) {
        const QString effort = effectiveEffort(context.conversation.reasoningEffort,
                                               context.conversation.thinkingEnabled, context.settings);
        if (!effort.isEmpty())
            context.effort = effort;
    }
    context.trimStale = trimStaleFrom(context.settings);
    context.verbatimTurns = verbatimTurnsFrom(context.settings);
    // The context is moved into the run here; later code has to read it through run->context().
    run->setContext(std::move(context));
    run->setTools(std::make_shared<ToolStep>(std::move(registry)));
    const bool stopped4 = co_await endIfStopped(run);
    if (stopped4)
        co_return false;
    // Comes after the context and tools are in place. Stop can end the compaction early, so the
    // token is checked once more before the loop is allowed.
    co_await maybeAutoCompact(run, true, 0.9);
    const bool stopped = co_await endIfStopped(run);
    co_return !stopped;
}

QCoro::Task<> ChatController::maybeAutoCompact(RunPtr run, bool midReply, double atLeast)
{
    // The run's stop token: Stop ends a compaction under way together with the reply.
    co_await m_compaction->maybeAutoCompact(run->conversationId(), atLeast, midReply, run->stopToken());
}

QCoro::Task<ChatRequest> ChatController::buildRequest(RunPtr run)
{
    const AttachmentLoader loader = storedAttachmentLoader(attachmentServiceProvider.read());
    co_return co_await run->buildRequest(database(), loader);
}

QCoro::Task<> ChatController::resetRow(RunPtr run)
{
    MessagePatch reset;
    reset.status = MessageStatus::Streaming;
    // The empty value is assigned on purpose instead of leaving the field out, so that the update
    // clears an error already stored on the row.
    reset.error = std::optional<QString>();
    co_await database()->updateMessage(run->messageId(), reset);
    setLive(*run, LiveMessage{QString(), QString(), QDateTime::currentDateTime(), std::nullopt});
    markStreaming(run->conversationId(), run->messageId());
}

// Writes a marker into the error field and leaves the status out of the patch, so the row is not
// turned into a failed one.
QCoro::Task<> ChatController::markStepBudget(QString messageId)
{
    MessagePatch marker;
    marker.error = std::optional<QString>(QStringLiteral("step-budget"));
    co_await database()->updateMessage(messageId, marker);
}

} // namespace kv
