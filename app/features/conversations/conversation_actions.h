#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace kv {

// A project folder in use: its path, the number of chats on it and the first bookmark found.
struct KV_APP_EXPORT ProjectEntry {
    QString path;
    int chats = 0;
    std::optional<QString> bookmark;
    bool operator==(const ProjectEntry &) const = default;
};

// The store actions on conversations that the chat lists, the header and their menus ask for.
// No widgets: each call throws what failed (failureText gives it in the user's words) and runs
// to its end whoever asked for it, so a view that goes away meanwhile leaves the change whole.
class KV_APP_EXPORT ConversationActions {
public:
    static QCoro::Task<> rename(QString conversationId, QString title);
    static QCoro::Task<> setPinned(QString conversationId, bool pinned);
    static QCoro::Task<> setProject(QString conversationId, std::optional<QString> path,
                                    std::optional<QString> bookmark);
    // Puts the conversation on a folder the user chose, with the bookmark the system gives for it.
    static QCoro::Task<> moveToFolder(QString conversationId, QString folder);
    // Hands the conversation to another profile.
    static QCoro::Task<> moveToProfile(QString conversationId, QString profileId);
    // Sorted by path in lower case.
    [[nodiscard]] static QCoro::Task<QList<ProjectEntry>> projects();
    // A new chat of profileId on the folder, opened; gives its id.
    static QCoro::Task<QString> newChatIn(QString profileId, QString path, std::optional<QString> bookmark);
    // The same for a folder just chosen: its bookmark is asked for first, and the chat starts without one
    // when the system gives none.
    static QCoro::Task<QString> newChatInFolder(QString profileId, QString folder);
    // The folder's chats become ordinary chats, or are deleted with everything they hold.
    static QCoro::Task<> removeProject(QStringList conversationIds, bool deleteChats);
    // The conversation as Markdown or JSON, with its attachments named.
    [[nodiscard]] static QCoro::Task<QString> exportText(Conversation conversation, bool asJson);
    // Writes the whole text or nothing.
    static void writeExport(const QString &path, const QString &text);
    // Closes its terminal and the chat when open, deletes the rows in one transaction and only then
    // the stored files, so a failed delete leaves the chat whole. Throws what the store throws.
    static QCoro::Task<> deleteNow(QString conversationId);

    [[nodiscard]] static QString failureText(const std::exception &e);
};

} // namespace kv
