/*
 * Changes conversations in the store and gathers what belongs to them: the project folders in use,
 * the export text, the files to remove. The class keeps no state; the store, the native bridge and
 * the controller are read from their providers in each call. Folder changes go through setProject,
 * whether they come from moveToFolder, newChatIn or removeProject. An export takes two calls:
 * exportText builds the text and writeExport puts it on disk. The coroutines take their arguments
 * by value, so these outlive the caller's own across each co_await.
 */
#include "features/conversations/conversation_actions.h"

#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "data/database_error.h"
#include "data/live_query.h"
#include "engine/chat_controller.h"
#include "features/conversations/conversation_exporter.h"
#include "features/terminal/terminal_registry.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QSaveFile>

#include <stdexcept>

namespace kv {

QString ConversationActions::failureText(const std::exception &e)
{
    // The store's own exception carries a message as QString; what() of the others is read as
    // UTF-8, which is also how writeExport encodes its text.
    if (const auto *db = dynamic_cast<const DatabaseException *>(&e))
        return db->message();
    return QString::fromUtf8(e.what());
}

QCoro::Task<> ConversationActions::rename(QString conversationId, QString title)
{
    (void)co_await databaseProvider.read()->renameConversation(conversationId, title);
}

QCoro::Task<> ConversationActions::setPinned(QString conversationId, bool pinned)
{
    (void)co_await databaseProvider.read()->setPinned(conversationId, pinned);
}

QCoro::Task<> ConversationActions::setProject(QString conversationId, std::optional<QString> path,
                                              std::optional<QString> bookmark)
{
    // Both fields are set even when they hold nothing: removeProject passes two empty values to
    // take a chat off its folder.
    ConversationPatch change;
    change.projectPath = Value<std::optional<QString>>(path);
    change.projectBookmark = Value<std::optional<QString>>(bookmark);
    (void)co_await databaseProvider.read()->updateConversation(conversationId, change);
}

QCoro::Task<> ConversationActions::moveToFolder(QString conversationId, QString folder)
{
    // Asked for before the write, so when this throws the conversation stays on its old folder.
    // newChatInFolder goes on without a bookmark instead.
    const std::optional<QString> bookmark = co_await nativeBridgeProvider.read()->createBookmark(folder);
    co_await setProject(conversationId, folder, bookmark);
}

QCoro::Task<> ConversationActions::moveToProfile(QString conversationId, QString profileId)
{
    co_await databaseProvider.read()->moveConversation(conversationId, profileId);
}

QCoro::Task<QList<ProjectEntry>> ConversationActions::projects()
{
    const LiveQueryPtr<QList<Conversation>> query = databaseProvider.read()->watchAllConversations();
    // Waits only when nothing has been delivered yet; after a first delivery the signal might not
    // come again and the wait would not end.
    if (query->deliveries() == 0)
        co_await qCoro(query.get(), &LiveQueryBase::updated);
    if (query->hasError())
        std::rethrow_exception(query->error());
    const QList<Conversation> all = query->value().value_or(QList<Conversation>());
    QList<ProjectEntry> entries;
    // Maps a path to its index in entries, not to a pointer, because append can move the list's
    // elements. Paths are compared exactly, so /Work and /work are two entries.
    QHash<QString, qsizetype> at;
    for (const Conversation &c : all) {
        if (!c.projectPath)
            continue;
        auto it = at.find(*c.projectPath);
        if (it == at.end()) {
            it = at.insert(*c.projectPath, entries.size());
            entries.append({*c.projectPath, 0, std::nullopt});
        }
        ProjectEntry &e = entries[*it];
        ++e.chats;
        if (!e.bookmark && c.projectBookmark)
            e.bookmark = c.projectBookmark;
    }
    // A stable sort keeps paths that differ only in case in the order in which the query gave
    // them.
    std::stable_sort(entries.begin(), entries.end(), [](const ProjectEntry &a, const ProjectEntry &b) {
        return a.path.toLower() < b.path.toLower();
    });
    co_return entries;
}

QCoro::Task<QString> ConversationActions::newChatIn(QString profileId, QString path, std::optional<QString> bookmark)
{
    const QString id = co_await chatControllerProvider.notifier().newConversation(profileId);
    // The folder is stored before the chat becomes the active one, so views that follow the active
    // id find it in place.
    co_await setProject(id, path, bookmark);
    activeConversationIdProvider.notifier().setState(id);
    co_return id;
}

QCoro::Task<QString> ConversationActions::newChatInFolder(QString profileId, QString folder)
{
    std::optional<QString> bookmark;
    try {
        bookmark = co_await nativeBridgeProvider.read()->createBookmark(folder);
    } catch (const std::exception &) {
    }
    co_return co_await newChatIn(profileId, folder, bookmark);
}

QCoro::Task<> ConversationActions::removeProject(QStringList conversationIds, bool deleteChats)
{
    // One conversation after the other, each with its own write: a throw ends the loop and the
    // earlier ones stay changed.
    for (const QString &id : conversationIds) {
        if (deleteChats)
            co_await deleteNow(id);
        else
            co_await setProject(id, std::nullopt, std::nullopt);
    }
}

QCoro::Task<QString> ConversationActions::exportText(Conversation conversation, bool asJson)
{
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    const QList<Message> messages = co_await db->getMessages(conversation.id);
    QStringList ids;
    for (const Message &m : messages)
        ids << m.id;
    // One query for all messages; the loop below sorts the result by message id for the exporter.
    const QList<Attachment> attachments = co_await db->getAttachmentsForMessages(ids);
    ConversationExporter::AttachmentsByMessage byMessage;
    for (const Attachment &a : attachments)
        byMessage[a.messageId].append(a);
    const std::optional<Profile> profile = co_await db->getProfile(conversation.profileId);
    const QString profileName = profile ? profile->name : QStringLiteral("unknown");
    co_return asJson ? ConversationExporter::json(byMessage, conversation, messages, profileName)
                     : ConversationExporter::markdown(byMessage, conversation, messages, profileName);
}

void ConversationActions::writeExport(const QString &path, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    QSaveFile file(path);
    // The size is compared in UTF-8 bytes, not characters: "é" is one QChar but two bytes.
    // QSaveFile replaces the target only in commit, so a failure at any of the three steps leaves
    // an existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()).toStdString());
}

QCoro::Task<> ConversationActions::deleteNow(QString conversationId)
{
    terminalRegistryProvider.notifier().close(conversationId);
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    // The attachments must be read before the delete, since their stored paths are needed
    // afterwards and go with the rows.
    const QList<Message> messages = co_await db->getMessages(conversationId);
    QStringList ids;
    for (const Message &m : messages)
        ids << m.id;
    const QList<Attachment> attachments = co_await db->getAttachmentsForMessages(ids);
    if (activeConversationIdProvider.read() == conversationId)
        activeConversationIdProvider.notifier().setState(std::nullopt);
    co_await db->deleteConversation(conversationId);
    // A shell opened for the chat while it was being deleted ends with it too.
    terminalRegistryProvider.notifier().close(conversationId);
    // The rows are gone: a file that cannot be removed now is only a stray file.
    const std::shared_ptr<AttachmentService> files = attachmentServiceProvider.read();
    for (const Attachment &a : attachments) {
        // Caught per file, so one failure does not keep the remaining files from being removed.
        try {
            co_await files->deleteStored(a.storedPath);
        } catch (const std::exception &) {
        }
    }
}

} // namespace kv
