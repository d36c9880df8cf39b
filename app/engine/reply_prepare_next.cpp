// Reading ahead: after an answer on an Ostrel server, the server reads the opening of the next
// request while the user reads the reply.
#include "engine/reply_loop.h"

#include "core/state/app_providers.h"

#include "core/state/attachment_service.h"
#include "core/client/chat_once.h"
#include "core/client/openai_client.h"
#include "data/app_database.h"
#include "engine/prepare_next.h"
#include "engine/reply_run.h"
#include "engine/request/stop_signal.h"

#include <QCoro/QCoroTimer>
#include <QScopeGuard>

namespace kv {

// The self parameter lives in the coroutine frame and keeps the loop alive across every
// suspension. The method rebuilds the request the user's next message would lead to and sends it
// with a one-token limit.
QCoro::Task<> ReplyLoop::prepareNext(std::shared_ptr<ReplyLoop> self, QList<ChatMessageInput> sent, QString messageId)
{
    m_host->readAheadStarted();
    // Runs on every way out, early returns and exceptions included, so each start reported to the
    // host gets its end while the loop is alive.
    const auto ended = qScopeGuard([self] {
        if (self->alive())
            self->m_host->readAheadEnded();
    });
    if (!m_run->context().client || m_run->context().client->type() != ServerType::ostrel)
        co_return;
    const QString conversationId = m_run->conversationId();
    // The answer is marked here, before the settings and the wait, so a second call for the same
    // answer leaves at once even if this one later gives up.
    if (!m_run->readAheadOnce(messageId))
        co_return;
    try {
        auto db = databaseProvider.read();
        const SettingsMap settings = co_await db->getAllSettings();
        if (!prepareNextFrom(settings))
            co_return;
        // The user may send something during this delay, so the checks after it look again for a
        // streaming or running reply, which must not compete with the read-ahead.
        co_await QCoro::sleepFor(limits().prepareDelay);
        if (!alive() || !state().streamingByConversation.isEmpty() || m_host->anyReplyRunning())
            co_return;
        const auto conversation = co_await db->getConversation(conversationId);
        if (!conversation)
            co_return;
        const QList<Message> messages = co_await db->getMessages(conversationId);
        qsizetype at = -1;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            if (messages[i].id == messageId)
                at = i;
        }
        // The answer's row is no longer in the conversation, so there is nothing to continue from.
        if (at < 0)
            co_return;
        // A later user or assistant row means the conversation has moved on and this answer is not
        // its end. Rows of other roles, such as tool results, do not count.
        for (qsizetype i = at + 1; i < messages.size(); ++i) {
            if (messages[i].role == MessageRole::User || messages[i].role == MessageRole::Assistant)
                co_return;
        }
        const RequestBuilder::AttachmentMap attachments = co_await RequestBuilder::attachmentsOf(db, messages);
        // The prompt the next request will send: notes written during the reply are in it.
        const std::optional<QString> root = co_await resolveProjectRoot(*conversation);
        const std::optional<QString> systemPrompt = co_await systemPromptOf(*conversation, root, settings);
        if (!alive())
            co_return;
        RequestOptions options;
        // Capabilities come from the run's context, so images dropped during the reply stay
        // dropped here too.
        options.capabilities = m_run->context().capabilities;
        options.trimStale = trimStaleFrom(settings);
        options.verbatimTurns = verbatimTurnsFrom(settings);
        // buildRequest does not set this; here the messages are built as they will stand one turn
        // later.
        options.agedBy = 1;
        auto next = co_await RequestBuilder::build(attachments, messages,
                                                   storedAttachmentLoader(attachmentServiceProvider.read()),
                                                   systemPrompt, options);
        // Compares what the reply already sent with what would come next; when too little of it is
        // new to the server, the call is not worth making.
        if (PrepareNext::unreadTokens(sent, next) < PrepareNext::kMinUnreadTokens)
            co_return;
        // Building the request suspended several times, so the idle check is repeated right before
        // the server is asked for work.
        if (!alive() || !state().streamingByConversation.isEmpty() || m_host->anyReplyRunning())
            co_return;
        ChatMessageInput ok;
        ok.role = QStringLiteral("user");
        ok.content = QStringLiteral("ok");
        next.append(ok);
        ChatRequest request;
        request.messages = next;
        request.model = m_run->context().model;
        request.temperature = conversation->temperature;
        // Only the reading of the prompt matters; the reply is cut to one token and its result
        // thrown away.
        request.maxTokens = 1;
        request.reasoningEffort = m_run->context().effort;
        // The model, effort and tool definitions are the ones buildRequest uses, since a different
        // tool list would change the prompt the server reads.
        request.tools = m_run->context().definitions;
        (void)co_await chatOnce(*m_run->context().client, request, limits().prepareLimit);
    } catch (...) {
        // reading ahead is only a speed-up
    }
}

} // namespace kv
