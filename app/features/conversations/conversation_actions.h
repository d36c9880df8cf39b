#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kv {

// A project folder in use: its path, the number of chats on it and the first bookmark found.
struct KV_APP_EXPORT ProjectEntry {
    QString path;
    int chats = 0;
    std::optional<QString> bookmark;
    bool operator==(const ProjectEntry &) const = default;
};

// The operations on one conversation that its menus offer. Every operation shows its failure in a
// snack bar on context's window instead of ending silently; context may go away while one runs.
class KV_APP_EXPORT ConversationActions {
public:
    struct MenuEntry {
        QString value; // "" for a divider
        QString label;
    };
    // Asks where to save: the chosen path, none when cancelled.
    using SavePathChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget *context, QString suggestedName,
                                                                              QString mime)>;
    // Asks for a folder: its path, none when cancelled.
    using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget *context, QString title)>;

    // The system dialogs; tests swap them.
    static SavePathChooser savePathChooser;
    static FolderChooser folderChooser;

    [[nodiscard]] static QList<MenuEntry> menuEntries(const Conversation &conversation);

    static QCoro::Task<> showActionsMenu(QWidget *context, Conversation conversation, QPoint globalPos);
    static QCoro::Task<> rename(QWidget *context, Conversation conversation);
    static QCoro::Task<> togglePin(QWidget *context, Conversation conversation);
    static QCoro::Task<> moveToProject(QWidget *context, Conversation conversation);
    static QCoro::Task<> setProject(QWidget *context, QString conversationId, std::optional<QString> path,
                                    std::optional<QString> bookmark);
    // Sorted by path in lower case.
    [[nodiscard]] static QCoro::Task<QList<ProjectEntry>> projects();
    static QCoro::Task<> exportConversation(QWidget *context, Conversation conversation, bool asJson);
    // Asks first; only Delete goes on.
    static QCoro::Task<> deleteConversation(QWidget *context, Conversation conversation);
    // Closes its terminal and the chat when open, deletes the rows in one transaction and only then
    // the stored files, so a failed delete leaves the chat whole. Throws what the store throws.
    static QCoro::Task<> deleteNow(QString conversationId);

    // The names of a chooser's and a dialog's texts, for callers that show the same dialogs.
    [[nodiscard]] static QString moveTitle(const QString &title);
    [[nodiscard]] static QString countText(int chats);
};

// "Choose a project folder" on the system folder dialog; none when cancelled.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> chooseProjectFolder(QWidget *context);

} // namespace kv
