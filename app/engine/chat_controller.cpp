/*
 * Takes the user's sends, regenerations, edits and attachments and runs them as coroutines around
 * a busy mark per conversation. beginRun claims the conversation, a RunGuard in the entry point's
 * frame releases it on each way out, and in between the rows are written and generate carries the
 * reply. Attachments wait in the state as pending until a send stores them with the user's
 * message. State changes go through publish, which replaces the ChatState and then signals. The
 * controller can be destroyed while a coroutine is suspended, so a QPointer is tested before its
 * members are touched again.
 */
#include "engine/chat_controller.h"

#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "data/app_database.h"
#include "data/row_id.h"
#include "engine/request/model_choice.h"
#include "engine/reply_run.h"

#include <QDateTime>
#include <QPointer>

#include <stdexcept>

namespace kv {

const NotifierProvider<ChatController> chatControllerProvider{QStringLiteral("chatControllerProvider")};
const Provider<ChatState> chatStateProvider{[](Ref ref) { return ref.watch(chatControllerProvider); },
                                            QStringLiteral("chatStateProvider")};
// Goes through the notifier because the compaction belongs to the controller object and is not
// part of its ChatState.
const Provider<std::shared_ptr<ReplyCompaction>> replyCompactionProvider{
    [](Ref ref) { return ref.notifier(chatControllerProvider).compaction(); }, QStringLiteral("replyCompactionProvider")};

namespace {

} // namespace

// Keeps a conversation busy for the life of one entry point's run; the controller may be gone
// by the time the run ends.
struct ChatController::RunGuard {
    QPointer<ChatController> controller;
    RunPtr run;
    ~RunGuard()
    {
        if (controller)
            controller->endRun(run);
    }
};

ChatController::RunPtr ChatController::beginRun(const QString &conversationId)
{
    if (isBusy(conversationId))
        return nullptr;
    // A fresh run with a fresh stop token: a stop that found nothing to stop cannot reach it.
    auto run = std::make_shared<ReplyRun>(conversationId);
    // Entered in m_runs before the publish, so a slot on stateChanged that asks isBusy or calls
    // stop already finds this run.
    m_runs.insert(conversationId, run);
    auto busy = state().busy;
    busy.insert(conversationId);
    publish({.busy = busy});
    return run;
}

void ChatController::endRun(const RunPtr &run)
{
    // Compares the run itself and not just the id: a guard whose run is no longer the registered
    // one must not free the conversation under another run. An absent entry gives null, which
    // differs from the run as well, so ending twice does nothing.
    if (m_runs.value(run->conversationId()) != run)
        return;
    m_runs.remove(run->conversationId());
    auto busy = state().busy;
    busy.remove(run->conversationId());
    publish({.busy = busy});
}

namespace {

// The root used once the controller is gone: the path stored on the conversation, unresolved. It
// is a coroutine only so that both branches of the projectRoot hook have the same type, and it
// takes the conversation by value so that its frame owns a copy.
QCoro::Task<std::optional<QString>> storedRoot(Conversation conversation)
{
    co_return conversation.projectPath;
}

} // namespace

ChatController::ChatController()
{
    // The hooks capture a QPointer and not `this`, because the compaction is shared out through
    // compaction() and may outlive the controller. Each hook then falls back to an empty state, no
    // publish, zero tokens or the stored root.
    QPointer<ChatController> self(this);
    CompactionHooks hooks;
    hooks.state = [self] { return self ? self->state() : ChatState{}; };
    hooks.publish = [self](ChatStateChanges changes) {
        if (self)
            self->publish(std::move(changes));
    };
    hooks.toolDefinitionTokens = [self](const QString &id) -> qint64 {
        return self ? self->m_toolDefinitionTokens.value(id) : 0;
    };
    hooks.projectRoot = [self](Conversation conversation) {
        return self ? resolveProjectRoot(std::move(conversation)) : storedRoot(std::move(conversation));
    };
    m_compaction = makeReplyCompaction(std::move(hooks));
}

ChatController::~ChatController() = default;

ChatState ChatController::build(Ref ref)
{
    ref.onDispose([this] {
        // as_const keeps the range loop from detaching the hash. A run between streams has a null
        // stream, hence the test.
        for (const RunPtr &run : std::as_const(m_runs)) {
            if (run->step().stream)
                run->step().stream->cancel();
        }
    });
    return ChatState{};
}

std::shared_ptr<AppDatabase> ChatController::database() const { return databaseProvider.read(); }

void ChatController::publish(ChatStateChanges changes)
{
    // The new state is set before the signal, so a slot reading state() sees the change. Callers
    // name only the fields they change, and for a map they copy the current one, edit it and hand
    // back the whole, which keeps the entries of other conversations.
    setState(state().copyWith(std::move(changes)));
    Q_EMIT stateChanged();
}

bool ChatController::isBusy(const QString &conversationId) const
{
    // Both sources are asked because they change one after the other: beginRun and endRun touch
    // m_runs first and the published state second. With the "or", the conversation counts as busy
    // across both gaps.
    return m_runs.contains(conversationId) || state().isBusy(conversationId);
}

QString ChatController::titleFrom(const QString &text)
{
    // Only the first line counts, so text that starts with a line break would give an empty title;
    // sendNow passes trimmed text. A line of 60 characters is kept whole, one of 61 becomes its
    // first 57 plus the ellipsis, 58 in all.
    const QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.size() > 60)
        return line.left(57) + QStringLiteral("…");
    return line;
}

std::optional<QString> ChatController::pickServerModel(const QList<ModelInfo> &models)
{
    return kv::pickServerModel(models);
}

QCoro::Task<> ChatController::send(QString conversationId, QString text)
{
    const QString trimmed = text.trimmed();
    // Tested before beginRun, so an empty send does not even flash the busy mark. Attachments
    // without text are a valid message.
    if (trimmed.isEmpty() && state().pendingFor(conversationId).isEmpty())
        co_return;
    const RunPtr run = beginRun(conversationId);
    if (!run)
        co_return;
    // Must exist before the first co_await: it lives in the coroutine frame, so an early co_return
    // or an exception from the store ends the run too.
    const RunGuard guard{this, run};
    co_await sendNow(run, trimmed);
}

// The user's turn is stored, then the reply runs; the caller holds the busy mark.
QCoro::Task<> ChatController::sendNow(RunPtr run, QString trimmed)
{
    QPointer<ChatController> self(this);
    const QString conversationId = run->conversationId();
    auto db = database();
    const QList<PendingAttachment> pending = state().pendingFor(conversationId);
    const QDateTime now = QDateTime::currentDateTime();
    const QString userId = newRowId();
    MessagePatch user = MessagePatch::insert(userId, conversationId, -1, MessageRole::User, now, now);
    user.content = trimmed;
    QList<AttachmentPatch> rows;
    QStringList names;
    for (const PendingAttachment &p : pending) {
        AttachmentPatch a =
            AttachmentPatch::insert(p.id, userId, p.kind, p.name, p.mime, p.sizeBytes, p.storedPath, now);
        a.extractedText = p.extractedText;
        a.textTruncated = p.truncated;
        a.extractError = p.error;
        rows << a;
        names << p.name;
    }
    // One job: the turn, its attachments and the touch land together or not at all.
    (void)co_await db->insertUserTurn(user, rows);
    if (!self)
        co_return;
    auto pendingMap = state().pending;
    // Reached only when the write succeeded. If it throws, the attachments stay pending and the
    // user can send them again.
    pendingMap.remove(conversationId);
    publish({.pending = pendingMap});

    const auto conversation = co_await db->getConversation(conversationId);
    // Only a conversation still under the default title is named, so a title set earlier survives.
    // A message with no text takes its attachment names, for example "a.png, b.pdf".
    if (conversation && conversation->title == QLatin1String("New chat")) {
        ConversationPatch change;
        change.title = titleFrom(trimmed.isEmpty() ? names.join(QStringLiteral(", ")) : trimmed);
        co_await db->updateConversation(conversationId, change);
    }
    if (!self)
        co_return;
    co_await generate(run);
}

QCoro::Task<> ChatController::regenerate(QString conversationId)
{
    const RunPtr run = beginRun(conversationId);
    if (!run)
        co_return;
    const RunGuard guard{this, run};
    QPointer<ChatController> self(this);
    auto db = database();
    const QList<Message> messages = co_await db->getMessages(conversationId);
    if (messages.isEmpty() || !self)
        co_return;
    // Only a trailing assistant message is removed. When the last message has another role,
    // nothing is deleted and the reply is generated from what is stored.
    if (messages.last().role == MessageRole::Assistant)
        co_await db->deleteMessage(messages.last().id);
    if (!self)
        co_return;
    co_await generate(run);
}

QCoro::Task<> ChatController::editAndResend(QString conversationId, Message message, QString text)
{
    const RunPtr run = beginRun(conversationId);
    if (!run)
        co_return;
    const RunGuard guard{this, run};
    QPointer<ChatController> self(this);
    auto db = database();
    auto service = attachmentServiceProvider.read();
    // Read before the deletion, since the rows are looked up by the message that the next call
    // removes together with everything from its seq on.
    const QList<Attachment> rows = co_await db->getAttachments(message.id);
    co_await db->deleteMessagesFrom(conversationId, message.seq);
    if (!self)
        co_return;
    QList<PendingAttachment> pending;
    for (const Attachment &row : rows) {
        PendingAttachment p;
        // The id and stored path are carried over, so sendNow writes the attachment again under
        // the same id and no file is imported a second time. A path the service cannot resolve
        // becomes an empty string.
        p.id = row.id;
        p.kind = row.kind;
        p.name = row.name;
        p.mime = row.mime;
        p.sizeBytes = row.sizeBytes;
        p.storedPath = row.storedPath;
        p.path = service->absolutePath(row.storedPath).value_or(QString());
        p.extractedText = row.extractedText;
        p.truncated = row.textTruncated;
        p.error = row.extractError;
        pending << p;
    }
    auto pendingMap = state().pending;
    // sendNow takes its attachments from the state and not as an argument, so they have to be
    // published here first. The list replaces one already pending for the conversation.
    pendingMap.insert(conversationId, pending);
    publish({.pending = pendingMap});
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() && pending.isEmpty())
        co_return;
    co_await sendNow(run, trimmed);
}

QCoro::Task<QString> ChatController::newConversation(QString profileId)
{
    auto db = database();
    const auto profile = co_await db->getProfile(profileId);
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = newRowId();
    ConversationPatch c = ConversationPatch::insert(id, profileId, now, now);
    // A missing profile leaves the model unset and the conversation is still created; the model is
    // then chosen when a reply is prepared.
    c.model = profile ? profile->defaultModel : std::optional<QString>();
    co_await db->insertConversation(c);
    co_return id;
}

void ChatController::stop(const QString &conversationId)
{
    // Only this conversation's run: another conversation's stream and tools go on.
    if (const RunPtr run = m_runs.value(conversationId))
        run->cancel();
}

void ChatController::cancelTool(const QString &toolCallId)
{
    // A tool call id does not tell its conversation, so the running replies are searched; an
    // unknown id gives a null token and is passed over.
    for (const RunPtr &run : std::as_const(m_runs)) {
        if (auto token = run->step().toolTokens.value(toolCallId))
            token->cancel();
    }
}

void ChatController::addPending(const QString &conversationId, const PendingAttachment &attachment)
{
    auto pending = state().pending;
    // operator[] creates the empty list for a conversation's first attachment. The publish also
    // clears the last attach error.
    pending[conversationId].append(attachment);
    publish({.pending = pending, .clearAttachError = true});
}

QCoro::Task<> ChatController::attachPaths(QString conversationId, QStringList paths)
{
    QPointer<ChatController> self(this);
    auto service = attachmentServiceProvider.read();
    for (const QString &path : paths) {
        // Filled in the handlers and reported after them. One bad path does not end the batch:
        // success continues past the report, failure reports and goes on to the next path.
        std::optional<QString> error;
        try {
            const PendingAttachment p = co_await service->importFile(path);
            if (!self)
                co_return;
            addPending(conversationId, p);
            continue;
        } catch (const std::invalid_argument &e) {
            // Caught ahead of std::exception, its base class, because this message is shown as it
            // is, while other failures get the path in front.
            error = QString::fromUtf8(e.what());
        } catch (const std::exception &e) {
            error = QStringLiteral("Could not attach %1: %2").arg(path, QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        reportAttachFailure(conversationId, *error);
    }
}

QCoro::Task<> ChatController::attachBytes(QString conversationId, QByteArray bytes, QString name)
{
    QPointer<ChatController> self(this);
    auto service = attachmentServiceProvider.read();
    std::optional<QString> error;
    try {
        const PendingAttachment p = co_await service->importBytes(bytes, name);
        if (self)
            addPending(conversationId, p);
        co_return;
    } catch (const std::exception &e) {
        // The two-argument arg() replaces both markers in one pass, so a name that itself contains
        // "%2" is left intact.
        error = QStringLiteral("Could not attach %1: %2").arg(name, QString::fromUtf8(e.what()));
    }
    if (self)
        reportAttachFailure(conversationId, *error);
}

void ChatController::reportAttachFailure(const QString &conversationId, const QString &message)
{
    publish({.attachError = message});
    Q_EMIT attachFailed(conversationId, message);
}

QCoro::Task<> ChatController::removePending(QString conversationId, QString attachmentId)
{
    auto pending = state().pending;
    QList<PendingAttachment> list = pending.value(conversationId);
    std::optional<QString> stored;
    // Walks backwards so that removeAt does not shift entries still to be visited.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i].id == attachmentId) {
            stored = list[i].storedPath;
            list.removeAt(i);
        }
    }
    // An unknown id changes nothing and deletes no file. Otherwise the entry leaves the state
    // before its file is deleted, so screens do not show an attachment whose file is gone.
    if (!stored)
        co_return;
    pending.insert(conversationId, list);
    publish({.pending = pending});
    co_await attachmentServiceProvider.read()->deleteStored(*stored);
}

ChatState ChatController::clearAttachError()
{
    publish({.clearAttachError = true});
    return state();
}

QCoro::Task<> ChatController::generate(RunPtr run)
{
    // The loop lives as long as the reply; it stops touching the controller once that is gone.
    ReplyHost &host = *this;
    // Passed as `host` because ReplyHost is a private base: the conversion is allowed inside this
    // class but not inside make_shared.
    const auto reply = std::make_shared<ReplyLoop>(run, host, this, m_compaction);
    co_await reply->generate();
}

} // namespace kv
