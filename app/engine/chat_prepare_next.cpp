// Reading ahead: after an answer on an Ostrel server, the server reads the opening of the next
// request while the user reads the reply.
#include "engine/chat_controller.h"

#include "core/state/attachment_service.h"
#include "core/client/chat_once.h"
#include "core/client/openai_client.h"
#include "data/app_database.h"
#include "engine/prepare_next.h"
#include "engine/reply_run.h"
#include "engine/request/stop_signal.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QScopeGuard>

namespace kv {

QCoro::Task<> ChatController::prepareNext(RunPtr run, QList<ChatMessageInput> sent, QString messageId)
{
    QPointer<ChatController> self(this);
    ++m_readAheads;
    // Balances the count on each way out, exceptions included, and skips it when the controller is
    // gone.
    const auto ended = qScopeGuard([self] {
        if (self)
            --self->m_readAheads;
    });
    if (!run->context().client || run->context().client->type() != ServerType::ostrel)
        co_return;
    const QString conversationId = run->conversationId();
    // Allows one read-ahead for each answer.
    if (!run->readAheadOnce(messageId))
        co_return;
    try {
        auto db = database();
        const SettingsMap settings = co_await db->getAllSettings();
        if (!prepareNextFrom(settings))
            co_return;
        co_await QCoro::sleepFor(limits.prepareDelay);
        // A reply in any conversation, not just this one, cancels the read-ahead, so that it does
        // not compete with real work.
        if (!self || !state().streamingByConversation.isEmpty() || !m_runs.isEmpty())
            co_return;
        const auto conversation = co_await db->getConversation(conversationId);
        if (!conversation)
            co_return;
        const QList<Message> messages = co_await db->getMessages(conversationId);
        // Stays -1 when the answer was deleted during the delay, for example by a regenerate.
        qsizetype at = -1;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            if (messages[i].id == messageId)
                at = i;
        }
        if (at < 0)
            co_return;
        // A later user or assistant message means the conversation has moved on and this opening
        // is out of date; messages of other roles do not count.
        for (qsizetype i = at + 1; i < messages.size(); ++i) {
            if (messages[i].role == MessageRole::User || messages[i].role == MessageRole::Assistant)
                co_return;
        }
        const RequestBuilder::AttachmentMap attachments = co_await RequestBuilder::attachmentsOf(db, messages);
        // The prompt the next request will send: notes written during the reply are in it.
        const std::optional<QString> root = co_await projectRoot(*conversation);
        const std::optional<QString> systemPrompt = co_await systemPromptOf(*conversation, root, settings);
        if (!self)
            co_return;
        RequestOptions options;
        options.capabilities = run->context().capabilities;
        options.trimStale = trimStaleFrom(settings);
        options.verbatimTurns = verbatimTurnsFrom(settings);
        options.agedBy = 1;
        auto next = co_await RequestBuilder::build(attachments, messages,
                                                   storedAttachmentLoader(attachmentServiceProvider.read()),
                                                   systemPrompt, options);
        // Compares with what the server was just sent; too few new tokens are not worth a request.
        if (PrepareNext::unreadTokens(sent, next) < PrepareNext::kMinUnreadTokens)
            co_return;
        // Asked again because loading and building were awaited, and a reply may have started
        // meanwhile.
        if (!self || !state().streamingByConversation.isEmpty() || !m_runs.isEmpty())
            co_return;
        // Holds the place of the user's unknown next message. It is last, so everything before it
        // can match the real request.
        ChatMessageInput ok;
        ok.role = QStringLiteral("user");
        ok.content = QStringLiteral("ok");
        next.append(ok);
        ChatRequest request;
        request.messages = next;
        request.model = run->context().model;
        request.temperature = conversation->temperature;
        request.maxTokens = 1;
        // Model, effort and tools come from the finished run, so that the request opens like the
        // ones before it.
        request.reasoningEffort = run->context().effort;
        request.tools = run->context().definitions;
        (void)co_await chatOnce(*run->context().client, request, limits.prepareLimit);
    } catch (...) {
        // reading ahead is only a speed-up
    }
}

} // namespace kv
