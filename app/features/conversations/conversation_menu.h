#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "features/conversations/conversation_actions.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kv {

// The menus and questions on one conversation: each asks on context's window, hands the change to
// ConversationActions and shows a failure in a snack bar there instead of ending silently. A
// result that comes back after context has gone is dropped; the change itself still lands.
class KV_APP_EXPORT ConversationMenu {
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

    static void showActionsMenu(QWidget *context, Conversation conversation, QPoint globalPos);
    static void rename(QWidget *context, Conversation conversation);
    static void togglePin(QWidget *context, Conversation conversation);
    static void moveToProject(QWidget *context, Conversation conversation);
    static void setProject(QWidget *context, QString conversationId, std::optional<QString> path,
                           std::optional<QString> bookmark);
    static void exportConversation(QWidget *context, Conversation conversation, bool asJson);
    // Asks first; only Delete goes on.
    static void deleteConversation(QWidget *context, Conversation conversation);

    // The names of a chooser's and a dialog's texts, for callers that show the same dialogs.
    [[nodiscard]] static QString moveTitle(const QString &title);
    [[nodiscard]] static QString countText(int chats);
};

// "Choose a project folder" on the system folder dialog; none when cancelled.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> chooseProjectFolder(QWidget *context);

// Runs a store action; what it fails with shows in a snack bar on context's window, when context is
// still there by then.
KV_APP_EXPORT void runReported(QWidget *context, QCoro::Task<> action);

} // namespace kv
