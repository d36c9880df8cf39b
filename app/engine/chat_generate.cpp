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
    QTimer::singleShot(limit, [done] { done->set(); });
    const auto onStop = [done] { done->set(); };
    const CancellationToken::Remover remove = stop->onCancel(onStop);
    co_await done->wait();
    remove();
    co_return *result;
}

// The tool-call ids stored rows use: a call named by an earlier step or reply.
void collectCallIds(const QList<Message> &messages, QSet<QString> &ids)
{
    for (const Message &m : messages) {
        if (m.toolCallId)
            ids.insert(*m.toolCallId);
        if (!m.toolCallsJson)
            continue;
        const auto calls = nlohmann::ordered_json::parse(m.toolCallsJson->toStdString(), nullptr, false);
        if (!calls.is_array())
            continue;
        for (const auto &call : calls) {
            if (call.is_object() && call.contains("id") && call["id"].is_string())
                ids.insert(QString::fromStdString(call["id"].get<std::string>()));
        }
    }
}

} // namespace

QCoro::Task<> ChatController::generate(RunPtr run)
{
    QPointer<ChatController> self(this);
    std::exception_ptr failure;
    try {
        const bool prepared = co_await prepare(run);
        if (prepared)
            co_await loop(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Whatever happened, the reply ends here and the conversation is free again.
    if (failure && !run->messageId.isEmpty())
        co_await failAnyway(run, exceptionMessage(failure));
    if (!self)
        co_return;
    if (!run->messageId.isEmpty() && state().live.contains(run->messageId)) {
        auto live = state().live;
        live.remove(run->messageId);
        publish({.live = live});
    }
    unmarkStreaming(run->conversationId);
}

// Ends the row as an error after an unexpected failure. The row may refuse the live text (the
// very write that failed), so the status and error are then written alone.
QCoro::Task<> ChatController::failAnyway(RunPtr run, QString text)
{
    const QString messageId = run->messageId;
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

QCoro::Task<bool> ChatController::endIfStopped(RunPtr run)
{
    if (!run->stopped())
        co_return false;
    co_await finish(run, MessageStatus::Stopped);
    co_return true;
}

QCoro::Task<bool> ChatController::prepare(RunPtr run)
{
    QPointer<ChatController> self(this);
    auto db = database();
    const auto conversation = co_await db->getConversation(run->conversationId);
    if (!conversation || !self)
        co_return false;
    run->conversation = *conversation;
    const QString profileId = conversation->profileId;
    co_await newAssistantRow(run, conversation->model);
    if (!self)
        co_return false;
    markStreaming(run->conversationId, run->messageId);
    const bool stopped1 = co_await endIfStopped(run);
    if (stopped1)
        co_return false;

    std::optional<QString> clientError;
    try {
        run->client = co_await awaitProvider(clientProvider(profileId));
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
    if (!run->client) {
        co_await fail(run, QStringLiteral("No connection profile for this chat."));
        co_return false;
    }
    const bool stopped2 = co_await endIfStopped(run);
    if (stopped2)
        co_return false;

    const QList<ModelInfo> models = co_await modelsWithin(profileId, limits.modelListLimit, run->stop);
    const auto profile = co_await db->getProfile(profileId);
    run->model = chooseModel(conversation->model, profile ? profile->defaultModel : std::nullopt, models);
    const auto info = modelInfoFor(run->model, models);
    const bool stopped3 = co_await endIfStopped(run);
    if (stopped3)
        co_return false;

    if (run->client->type() == ServerType::llamaCpp && run->model) {
        const bool ready = co_await loadModel(run);
        if (!ready)
            co_return false;
    }

    run->capabilities = ModelCapabilities::fromModel(info);
    if (m_fallbacks.noImages.contains(profileId))
        run->capabilities.acceptsImages = false;
    run->settings = co_await db->getAllSettings();
    run->projectRoot = co_await projectRoot(run->conversation);
    std::vector<std::shared_ptr<Tool>> tools;
    if (run->conversation.toolsEnabled)
        tools = co_await buildTools(run);
    if (!self)
        co_return false;
    run->registry = std::make_shared<ToolRegistry>(tools, run->settings, ToolLogStore::appSupport());
    m_toolDefinitionTokens.insert(run->conversationId, toolDefinitionEstimate(tools));
    run->resolver = resolverFor(run);
    run->systemPrompt = co_await systemPromptFor(run);
    if (!self)
        co_return false;
    const std::optional<ToolArgs> definitions = run->registry->definitions();
    if (definitions && definitions->is_array() && !definitions->empty())
        run->definitions = std::vector<nlohmann::ordered_json>(definitions->begin(), definitions->end());
    run->stepBudget = ToolSettings::fromMap(run->settings).maxSteps;
    if (!m_fallbacks.noEffort.contains(run->modelKey())) {
        const QString effort = effectiveEffort(run->conversation.reasoningEffort, run->conversation.thinkingEnabled,
                                               run->settings);
        if (!effort.isEmpty())
            run->effort = effort;
    }
    run->trimStale = trimStaleFrom(run->settings);
    run->verbatimTurns = verbatimTurnsFrom(run->settings);
    const bool stopped4 = co_await endIfStopped(run);
    if (stopped4)
        co_return false;
    co_await maybeAutoCompact(run, true, 0.9);
    const bool stopped = co_await endIfStopped(run);
    co_return !stopped;
}

QCoro::Task<> ChatController::maybeAutoCompact(RunPtr run, bool midReply, double atLeast)
{
    // The run's stop token: Stop ends a compaction under way together with the reply.
    co_await m_compaction->maybeAutoCompact(run->conversationId, atLeast, midReply, run->stop);
}

QCoro::Task<ChatRequest> ChatController::buildRequest(RunPtr run)
{
    auto db = database();
    const QList<Message> messages = co_await db->getMessages(run->conversationId);
    if (!run->callIdsRead) {
        collectCallIds(messages, run->callIds);
        run->callIdsRead = true;
    }
    const RequestBuilder::AttachmentMap attachments = co_await RequestBuilder::attachmentsOf(db, messages);
    RequestOptions options;
    options.capabilities = run->capabilities;
    options.trimStale = run->trimStale;
    options.verbatimTurns = run->verbatimTurns;
    ChatRequest request;
    request.messages = co_await RequestBuilder::build(attachments, messages,
                                                      storedAttachmentLoader(attachmentServiceProvider.read()),
                                                      run->systemPrompt, options);
    request.model = run->model;
    request.temperature = run->conversation.temperature;
    if (run->conversation.maxTokens)
        request.maxTokens = static_cast<int>(*run->conversation.maxTokens);
    request.reasoningEffort = run->effort;
    if (run->budgetUsed) {
        ChatMessageInput closing;
        closing.role = QStringLiteral("user");
        closing.content = QStringLiteral("You have used the tool step budget for this reply (")
                          + QString::number(run->stepBudget)
                          + QStringLiteral(" steps). Do not call tools now. Reply with what is done, what is left, and "
                                           "anything you need from me; I will say \"continue\" for the next batch.");
        request.messages.append(closing);
    } else {
        request.tools = run->definitions;
    }
    run->lastSent = request.messages;
    co_return request;
}

QCoro::Task<> ChatController::resetRow(RunPtr run)
{
    MessagePatch reset;
    reset.status = MessageStatus::Streaming;
    reset.error = std::optional<QString>();
    co_await database()->updateMessage(run->messageId, reset);
    setLive(*run, LiveMessage{QString(), QString(), QDateTime::currentDateTime(), std::nullopt});
    markStreaming(run->conversationId, run->messageId);
}

QCoro::Task<> ChatController::markStepBudget(QString messageId)
{
    MessagePatch marker;
    marker.error = std::optional<QString>(QStringLiteral("step-budget"));
    co_await database()->updateMessage(messageId, marker);
}

} // namespace kv
