/*
 * Turns the stored rows of a conversation into the request for the next step of a reply. The rows
 * are read afresh for each step, so whatever the previous step wrote is included, while the model,
 * prompt and tools come from the run's context. The first build also collects the call ids already
 * in use, which makeCallIdsUnique later checks new calls against. Once the step budget is used,
 * the request carries a closing instruction in place of the tools.
 */
#include "engine/reply_run.h"

#include "data/app_database.h"

namespace kv {

namespace {

// The tool-call ids stored rows use: a call named by an earlier step or reply.
QSet<QString> storedCallIds(const QList<Message> &messages)
{
    QSet<QString> ids;
    for (const Message &m : messages) {
        // Covers tool result rows, which name the call they answer; the JSON below covers
        // assistant rows, which list the calls they made.
        if (m.toolCallId)
            ids.insert(*m.toolCallId);
        if (!m.toolCallsJson)
            continue;
        // Parsing with exceptions off gives a discarded value for broken JSON, which is not an
        // array, so that row is skipped and the request still goes out.
        const auto calls = nlohmann::ordered_json::parse(m.toolCallsJson->toStdString(), nullptr, false);
        if (!calls.is_array())
            continue;
        for (const auto &call : calls) {
            if (call.is_object() && call.contains("id") && call["id"].is_string())
                ids.insert(QString::fromStdString(call["id"].get<std::string>()));
        }
    }
    return ids;
}

} // namespace

QCoro::Task<ChatRequest> ReplyRun::buildRequest(std::shared_ptr<AppDatabase> db, AttachmentLoader loader)
{
    const QList<Message> messages = co_await db->getMessages(m_conversationId);
    // Read once per run, since makeCallIdsUnique adds later ids itself. With "a" stored, a new
    // call "a" becomes "a-2".
    if (!m_callIdsRead) {
        m_callIds = storedCallIds(messages);
        m_callIdsRead = true;
    }
    const RequestBuilder::AttachmentMap attachments = co_await RequestBuilder::attachmentsOf(db, messages);
    // A counted reference, because dropEffort and dropImages replace m_context; this build keeps
    // one consistent context across the suspension below.
    const std::shared_ptr<const ReplyContext> context = m_context;
    RequestOptions options;
    options.capabilities = context->capabilities;
    options.trimStale = context->trimStale;
    options.verbatimTurns = context->verbatimTurns;
    ChatRequest request;
    request.messages = co_await RequestBuilder::build(attachments, messages, loader, context->systemPrompt, options);
    request.model = context->model;
    request.temperature = context->conversation.temperature;
    if (context->conversation.maxTokens)
        request.maxTokens = static_cast<int>(*context->conversation.maxTokens);
    request.reasoningEffort = context->effort;
    // The closing message goes into this request only and is not stored as a row; tools stay unset
    // so that none are offered.
    if (m_budgetUsed) {
        ChatMessageInput closing;
        closing.role = QStringLiteral("user");
        closing.content = QStringLiteral("You have used the tool step budget for this reply (")
                          + QString::number(context->stepBudget)
                          + QStringLiteral(" steps). Do not call tools now. Reply with what is done, what is left, and "
                                           "anything you need from me; I will say \"continue\" for the next batch.");
        request.messages.append(closing);
    } else {
        request.tools = context->definitions;
    }
    m_step.lastSent = request.messages;
    co_return request;
}

} // namespace kv
