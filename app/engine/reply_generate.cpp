// A reply from its start: preparation of the run, the request of each step, the end of the run.
#include "engine/reply_loop.h"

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
#include "engine/state/reply_compaction.h"
#include "tools/tool_log_store.h"
#include "tools/tool_settings.h"

#include <QCoro/QCoroTimer>

namespace kv {

namespace {

// Nobody awaits this coroutine, and it may outlast modelsWithin, so the list and the latch are
// shared pointers that stay valid for a late answer. The list is written before the latch is set,
// because the waiter reads it as soon as it wakes.
QCoro::Task<> fetchModels(QString profileId, std::shared_ptr<QList<ModelInfo>> out,
                          std::shared_ptr<CompletionLatch> done)
{
    *out = co_await modelsOrEmpty(profileId); // empty: the reply goes on without one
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
    // The fetch, this timer and a stop all set the same latch, and whichever comes first ends the
    // wait. Each holds its own reference, so a timer that fires after the return still finds the
    // latch.
    QTimer::singleShot(limit, [done] { done->set(); });
    const auto onStop = [done] { done->set(); };
    const CancellationToken::Remover remove = stop->onCancel(onStop);
    co_await done->wait();
    remove();
    // When the timer or the stop came first, this is still the empty list. The caller gets a copy,
    // which a late fetch cannot change.
    co_return *result;
}

} // namespace

ReplyLoop::ReplyLoop(RunPtr run, ReplyHost &host, QObject *hostObject, std::shared_ptr<ReplyCompaction> compaction)
    : m_run(std::move(run)), m_host(&host), m_hostObject(hostObject), m_compaction(std::move(compaction))
{
}

// Needs the run's current row, so it follows newAssistantRow. Inserting replaces the
// conversation's earlier entry, which lets a reply move on to its next row without unmarking
// first.
void ReplyLoop::markStreaming()
{
    auto streaming = state().streamingByConversation;
    streaming.insert(m_run->conversationId(), m_run->messageId());
    publish({.streamingByConversation = streaming});
}

void ReplyLoop::unmarkStreaming()
{
    if (!state().isStreaming(m_run->conversationId()))
        return;
    auto streaming = state().streamingByConversation;
    streaming.remove(m_run->conversationId());
    publish({.streamingByConversation = streaming});
}

QCoro::Task<> ReplyLoop::generate()
{
    // C++ does not allow co_await inside a catch block, so the exception is kept here and written
    // to the row further down.
    std::exception_ptr failure;
    try {
        const bool prepared = co_await prepare();
        if (prepared)
            co_await loop();
    } catch (...) {
        failure = std::current_exception();
    }
    // The host may have gone during the waits above, and state() and publish() go through m_host,
    // so nothing may be touched then. The same check follows the wait in failAnyway.
    if (!alive())
        co_return;
    // Whatever happened, the reply ends here and the conversation is free again.
    if (failure && !m_run->messageId().isEmpty())
        co_await failAnyway(exceptionMessage(failure));
    if (!alive())
        co_return;
    // Live text still present at this point would outlive the reply, so it is taken out before the
    // streaming mark.
    if (!m_run->messageId().isEmpty() && state().live.contains(m_run->messageId())) {
        auto live = state().live;
        live.remove(m_run->messageId());
        publish({.live = live});
    }
    unmarkStreaming();
}

// Ends the row as an error after an unexpected failure. The row may refuse the live text (the
// very write that failed), so the status and error are then written alone.
QCoro::Task<> ReplyLoop::failAnyway(QString text)
{
    const QString messageId = m_run->messageId();
    bool failed = false;
    try {
        co_await fail(text);
    } catch (...) {
        failed = true;
    }
    if (!failed)
        co_return;
    // generate() calls this outside its own try block, so a second failure has to end here;
    // otherwise the live text and the streaming mark would not be cleared.
    try {
        MessagePatch row;
        row.status = MessageStatus::Error;
        row.error = std::optional<QString>(text);
        row.updatedAt = QDateTime::currentDateTime();
        co_await databaseProvider.read()->updateMessage(messageId, row);
    } catch (...) {
        // nothing more can be written; the state is still cleared by the caller
    }
}

// True means that the row has already been finished as stopped and the caller must return without
// writing to it. It is asked after long waits, since a stop can arrive during any of them.
QCoro::Task<bool> ReplyLoop::endIfStopped()
{
    if (!m_run->stopped())
        co_return false;
    co_await finish(MessageStatus::Stopped);
    co_return true;
}

// Returns true only when the context and the tools are set and no stop has come, which loop()
// relies on. On false there is nothing left for generate() to run, only the live state to clear.
QCoro::Task<bool> ReplyLoop::prepare()
{
    auto db = databaseProvider.read();
    const auto conversation = co_await db->getConversation(m_run->conversationId());
    if (!conversation || !alive())
        co_return false;
    ReplyContext context;
    context.conversation = *conversation;
    const QString profileId = conversation->profileId;
    // The row comes before the client and the model, so that a failure in a later stage has a row
    // to carry its error.
    co_await newAssistantRow(conversation->model);
    if (!alive())
        co_return false;
    markStreaming();
    const bool stopped1 = co_await endIfStopped();
    if (stopped1)
        co_return false;

    std::optional<QString> clientError;
    try {
        context.client = co_await awaitProvider(clientProvider(profileId));
    } catch (...) {
        clientError = exceptionMessage(std::current_exception());
    }
    if (!alive())
        co_return false;
    if (clientError) {
        // The next reply reads the key and builds the client again.
        apiKeyProvider(profileId).invalidate();
        clientProvider(profileId).invalidate();
        co_await fail(*clientError);
        co_return false;
    }
    if (!context.client) {
        co_await fail(QStringLiteral("No connection profile for this chat."));
        co_return false;
    }
    const bool stopped2 = co_await endIfStopped();
    if (stopped2)
        co_return false;

    const QList<ModelInfo> models = co_await modelsWithin(profileId, limits().modelListLimit, m_run->stopToken());
    const auto profile = co_await db->getProfile(profileId);
    // The list is empty after a failure or a timeout, and the profile may be missing; the choice
    // then rests on what remains, starting with the conversation's own model.
    context.model = chooseModel(conversation->model, profile ? profile->defaultModel : std::nullopt, models);
    const auto info = modelInfoFor(context.model, models);
    const bool stopped3 = co_await endIfStopped();
    if (stopped3)
        co_return false;

    // Only this server type goes through the loading stage. Nothing is written to the row here
    // when loading fails, so loadModel must have ended it itself.
    if (context.client->type() == ServerType::llamaCpp && context.model) {
        const bool ready = co_await loadModel(profileId, *context.model);
        if (!ready)
            co_return false;
    }

    // The model's own capabilities come first, then what the server has refused: retry() records
    // the profile in noImages, and later replies start without images instead of failing once
    // more.
    context.capabilities = ModelCapabilities::fromModel(info);
    if (m_host->serverFallbacks().noImages.contains(profileId))
        context.capabilities.acceptsImages = false;
    context.settings = co_await db->getAllSettings();
    context.projectRoot = co_await resolveProjectRoot(context.conversation);
    std::vector<std::shared_ptr<Tool>> tools;
    if (context.conversation.toolsEnabled)
        tools = co_await buildTools(context.conversation, context.projectRoot);
    if (!alive())
        co_return false;
    auto registry = std::make_shared<ToolRegistry>(tools, context.settings, ToolLogStore::appSupport());
    // Reported with tools off as well, from an empty list, so that a figure from an earlier reply
    // does not linger. It goes through m_host, hence the alive() check after the waits above.
    m_host->setToolDefinitionTokens(m_run->conversationId(), toolDefinitionEstimate(tools));
    context.resolver = resolver();
    context.systemPrompt = co_await systemPromptOf(context.conversation, context.projectRoot, context.settings);
    if (!alive())
        co_return false;
    // An empty array leaves the definitions unset instead of passing on an empty list.
    const std::optional<ToolArgs> definitions = registry->definitions();
    if (definitions && definitions->is_array() && !definitions->empty())
        context.definitions = std::vector<nlohmann::ordered_json>(definitions->begin(), definitions->end());
    context.stepBudget = ToolSettings::fromMap(context.settings).maxSteps;
    // retry() adds a model key here once its server refuses the effort; from then on replies with
    // that key leave it unset.
    if (!m_host->serverFallbacks().noEffort.contains(context.modelKey())) {
        const QString effort = effectiveEffort(context.conversation.reasoningEffort,
                                               context.conversation.thinkingEnabled, context.settings);
        if (!effort.isEmpty())
            context.effort = effort;
    }
    context.trimStale = trimStaleFrom(context.settings);
    context.verbatimTurns = verbatimTurnsFrom(context.settings);
    // The context is moved away here, so each field must be filled in above, and later code reads
    // it through the run.
    m_run->setContext(std::move(context));
    m_run->setTools(std::make_shared<ToolStep>(std::move(registry)));
    const bool stopped4 = co_await endIfStopped();
    if (stopped4)
        co_return false;
    // Comes after the context and tools are in place and before the first request is built. A stop
    // during the compaction is caught by the check that follows.
    co_await maybeAutoCompact(true, 0.9);
    const bool stopped = co_await endIfStopped();
    co_return !stopped;
}

QCoro::Task<> ReplyLoop::maybeAutoCompact(bool midReply, double atLeast)
{
    // The run's stop token: Stop ends a compaction under way together with the reply.
    co_await m_compaction->maybeAutoCompact(m_run->conversationId(), atLeast, midReply, m_run->stopToken());
}

// Built anew for each step, and again after retry() drops the effort or the images, so that the
// change reaches the request. A connection retry sends the earlier request again.
QCoro::Task<ChatRequest> ReplyLoop::buildRequest()
{
    const AttachmentLoader loader = storedAttachmentLoader(attachmentServiceProvider.read());
    co_return co_await m_run->buildRequest(databaseProvider.read(), loader);
}

// Prepares the same row for another attempt at a failed step. The live text is replaced by an
// empty one, or the failed attempt's partial text would stand in front of the new answer, and the
// streaming mark is set again because the failure ended it.
QCoro::Task<> ReplyLoop::resetRow()
{
    MessagePatch reset;
    reset.status = MessageStatus::Streaming;
    reset.error = std::optional<QString>();
    co_await databaseProvider.read()->updateMessage(m_run->messageId(), reset);
    setLive(LiveMessage{QString(), QString(), QDateTime::currentDateTime(), std::nullopt});
    markStreaming();
}

// Called after finish() has completed the row: the patch sets only the error, so a complete row
// carrying "step-budget" marks a reply that ended because its steps were used up.
QCoro::Task<> ReplyLoop::markStepBudget(QString messageId)
{
    MessagePatch marker;
    marker.error = std::optional<QString>(QStringLiteral("step-budget"));
    co_await databaseProvider.read()->updateMessage(messageId, marker);
}

} // namespace kv
