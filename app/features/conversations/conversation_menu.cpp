/*
 * Runs the actions a user can take on one conversation, from the popup menu to the stored change.
 * A menu choice comes back as a short text key, which picks the action; that action asks its own
 * question where one is needed, then hands a task to ConversationActions. Tasks are started
 * without blocking and their continuations are tied to the context widget, so each lambda captures
 * what it needs by value. Exceptions are turned into text inside small wrapper coroutines before a
 * continuation sees them, and that text ends up in a snack bar. The two file choosers are
 * replaceable static functions.
 */
#include "features/conversations/conversation_menu.h"

#include "features/conversations/conversation_exporter.h"
#include "features/conversations/menu_choice.h"
#include "features/conversations/project_move_card.h"
#include "ui/question_card.h"
#include "ui/dialog_host.h"
#include "ui/file_dialogs.h"
#include "ui/snack_bar.h"
#include "ui/text_prompt_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QStandardPaths>

namespace kv {

namespace {

// What an action came to: its value, or what it failed with.
template<typename T>
struct Outcome {
    // One of the two is set once outcomeOf has caught a failure or stored a result, so callers
    // test failure first and may then dereference value.
    std::optional<T> value;
    std::optional<QString> failure;
};

// Awaits the task inside a try block, because the exception surfaces at the co_await and not where
// the task was created. The continuation passed to QCoro::connect then gets plain data and needs
// no handler of its own.
template<typename T>
QCoro::Task<Outcome<T>> outcomeOf(QCoro::Task<T> action)
{
    Outcome<T> outcome;
    try {
        outcome.value = co_await action;
    } catch (const std::exception &e) {
        outcome.failure = ConversationActions::failureText(e);
    }
    co_return outcome;
}

// The same wrapper for tasks without a result: none means the action succeeded.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> action)
{
    std::optional<QString> failure;
    try {
        co_await action;
    } catch (const std::exception &e) {
        failure = ConversationActions::failureText(e);
    }
    co_return failure;
}

// The arguments are taken by value because a coroutine outlives the call that started it;
// references could dangle by the time it resumes.
QCoro::Task<std::optional<QString>> systemSavePath(QWidget *context, QString suggestedName, QString mime)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // writableLocation gives an empty string when the platform has no such folder, so the dialog
    // starts in the home folder then.
    if (folder.isEmpty())
        folder = QDir::homePath();
    QFileDialog *dialog = makeSaveDialog(context, QStringLiteral("Export chat"), folder, suggestedName, mime);
    dialog->setObjectName(QStringLiteral("exportDialog"));
    co_return co_await chosenPath(dialog);
}

QCoro::Task<std::optional<QString>> systemFolder(QWidget *context, QString title)
{
    // Parented to the whole window, not to the widget that asked; without a context the dialog has
    // no parent.
    auto *dialog = new QFileDialog(context ? context->window() : nullptr, title, QDir::homePath());
    dialog->setObjectName(QStringLiteral("folderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    // This option takes effect only in Directory mode, so it goes with the file mode set above.
    dialog->setOption(QFileDialog::ShowDirsOnly);
    co_return co_await chosenPath(dialog);
}

} // namespace

void runReported(QWidget *context, QCoro::Task<> action)
{
    // Success shows nothing. Capturing the bare context pointer is fine here because the same
    // widget is the connection's receiver, and the lambda does not run once it has been destroyed.
    QCoro::connect(failureOf(std::move(action)), context, [context](const std::optional<QString> &failure) {
        if (failure)
            showSnackBar(context, *failure);
    });
}

ConversationMenu::SavePathChooser ConversationMenu::savePathChooser = systemSavePath;
ConversationMenu::FolderChooser ConversationMenu::folderChooser = systemFolder;

// Goes through the replaceable folderChooser rather than calling systemFolder, so a swapped
// chooser also answers here and in moveToProject.
QCoro::Task<std::optional<QString>> chooseProjectFolder(QWidget *context)
{
    return ConversationMenu::folderChooser(context, QStringLiteral("Choose a project folder"));
}

QString ConversationMenu::moveTitle(const QString &title)
{
    return QStringLiteral("Move \"") + title + QStringLiteral("\" to a project");
}

// Only exactly one is singular: 0 gives "0 chats", 1 gives "1 chat" and 3 gives "3 chats".
QString ConversationMenu::countText(int chats)
{
    return QString::number(chats) + QStringLiteral(" chat") + (chats == 1 ? QString() : QStringLiteral("s"));
}

// The values are the keys that showActionsMenu compares against, so a key changed here must change
// there too. Labels may vary freely: "pin" stays the key whether the entry reads Pin or Unpin. An
// entry made from empty braces is a divider.
QList<ConversationMenu::MenuEntry> ConversationMenu::menuEntries(const Conversation &conversation)
{
    QList<MenuEntry> entries{
        {QStringLiteral("rename"), QStringLiteral("Rename")},
        {QStringLiteral("pin"), conversation.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin")},
        {},
        {QStringLiteral("move"), QStringLiteral("Move to project…")},
    };
    // Offered only to a conversation that has a project, which places it right after the move
    // entry and before the next divider.
    if (conversation.projectPath)
        entries.append({QStringLiteral("unproject"), QStringLiteral("Remove from project")});
    entries.append({{},
                    {QStringLiteral("md"), QStringLiteral("Export as Markdown…")},
                    {QStringLiteral("json"), QStringLiteral("Export as JSON…")},
                    {},
                    {QStringLiteral("delete"), QStringLiteral("Delete…")}});
    return entries;
}

void ConversationMenu::showActionsMenu(QWidget *context, Conversation conversation, QPoint globalPos)
{
    auto *menu = new QMenu(context);
    menu->setObjectName(QStringLiteral("chatActionsMenu"));
    for (const MenuEntry &e : menuEntries(conversation)) {
        if (e.value.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        // The key travels as the action's data, which popupChoice hands back as text.
        menu->addAction(e.label)->setData(e.value);
    }
    // A dismissed menu answers with an empty string, which matches no branch, so nothing happens.
    // The conversation is copied into the lambda and is therefore the state from when the menu
    // opened. popupChoice also deletes the menu, so no cleanup is needed here.
    QCoro::connect(popupChoice(menu, globalPos), context, [context, conversation](const QString &value) {
        if (value == QLatin1String("rename"))
            rename(context, conversation);
        else if (value == QLatin1String("pin"))
            togglePin(context, conversation);
        else if (value == QLatin1String("move"))
            moveToProject(context, conversation);
        else if (value == QLatin1String("unproject"))
            setProject(context, conversation.id, std::nullopt, std::nullopt);
        else if (value == QLatin1String("md") || value == QLatin1String("json"))
            exportConversation(context, conversation, value == QLatin1String("json"));
        else if (value == QLatin1String("delete"))
            deleteConversation(context, conversation);
    });
}

void ConversationMenu::rename(QWidget *context, Conversation conversation)
{
    QCoro::connect(showTextPrompt(context, QStringLiteral("Rename"), conversation.title, QStringLiteral("Rename chat")),
                   context, [context, id = conversation.id](const std::optional<QString> &answer) {
                       // A cancelled prompt and a blank answer both leave the title alone.
                       // Surrounding spaces are dropped: "  Notes " is stored as "Notes".
                       if (answer && !answer->trimmed().isEmpty())
                           runReported(context, ConversationActions::rename(id, answer->trimmed()));
                   });
}

void ConversationMenu::togglePin(QWidget *context, Conversation conversation)
{
    // The new state is the opposite of the one in the passed copy, not of a freshly read one.
    runReported(context, ConversationActions::setPinned(conversation.id, !conversation.pinned));
}

// Passing none for both path and bookmark is how the menu takes a conversation out of its project.
void ConversationMenu::setProject(QWidget *context, QString conversationId, std::optional<QString> path,
                                  std::optional<QString> bookmark)
{
    runReported(context, ConversationActions::setProject(conversationId, path, bookmark));
}

// Works in up to three waits: load the known projects, let the user pick on a card, and ask for a
// folder if none of the rows fits. The handler for the pick is built first because the later
// continuations capture it.
void ConversationMenu::moveToProject(QWidget *context, Conversation conversation)
{
    const auto chosen = [context, conversation](QList<ProjectEntry> entries, const QVariant &choice) {
        if (!choice.isValid())
            return;
        // The type tells the answers apart: an int is a row index, a string means another folder.
        // Testing the number alone would not do, since "other" converts to 0 and would pick the
        // first row.
        if (choice.metaType() == QMetaType::fromType<int>()) {
            const ProjectEntry entry = entries.value(choice.toInt());
            setProject(context, conversation.id, entry.path, entry.bookmark);
            return;
        }
        QCoro::connect(chooseProjectFolder(context), context, [context, id = conversation.id](const std::optional<QString> &folder) {
            if (folder)
                runReported(context, ConversationActions::moveToFolder(id, *folder));
        });
    };
    QCoro::connect(outcomeOf(ConversationActions::projects()), context,
                   [context, conversation, chosen](const Outcome<QList<ProjectEntry>> &found) {
                       if (found.failure) {
                           showSnackBar(context, *found.failure);
                           return;
                       }
                       // The card and the handler get the same list, so the index the card
                       // finishes with points at the entry the user clicked.
                       const QList<ProjectEntry> entries = *found.value;
                       QCoro::connect(DialogHost::of(context)->open(new ProjectMoveCard(conversation, entries)), context,
                                      [entries, chosen](const QVariant &choice) { chosen(entries, choice); });
                   });
}

// Builds the whole text before asking for a path, so a conversation that cannot be exported fails
// before the save dialog appears, and a cancelled dialog leaves nothing written.
void ConversationMenu::exportConversation(QWidget *context, Conversation conversation, bool asJson)
{
    // A stem of "2025-03-01-fix-the-build-step-2" becomes that name with ".json" or ".md" added;
    // the MIME type must match the same choice.
    const QString name = ConversationExporter::fileStem(conversation) + (asJson ? QStringLiteral(".json") : QStringLiteral(".md"));
    const QString mime = asJson ? QStringLiteral("application/json") : QStringLiteral("text/markdown");
    const auto write = [context](const QString &path, const QString &text) {
        // writeExport is a plain call, not a task, so its exceptions are caught here instead of by
        // outcomeOf.
        try {
            ConversationActions::writeExport(path, text);
        } catch (const std::exception &e) {
            showSnackBar(context, ConversationActions::failureText(e));
            return;
        }
        // Clears older messages first so the result is not queued behind or mixed with them.
        removeSnackBars(context);
        showSnackBar(context, QStringLiteral("Exported to ") + path);
    };
    QCoro::connect(outcomeOf(ConversationActions::exportText(conversation, asJson)), context,
                   [context, name, mime, write](const Outcome<QString> &built) {
                       if (built.failure) {
                           showSnackBar(context, *built.failure);
                           return;
                       }
                       QCoro::connect(savePathChooser(context, name, mime), context,
                                      [text = *built.value, write](const std::optional<QString> &path) {
                                          if (path)
                                              write(*path, text);
                                      });
                   });
}

// The last string of each button is the value the card finishes with, and "delete" must match the
// comparison below. A card closed without an answer gives an invalid variant, whose text is empty,
// so it counts as a refusal.
void ConversationMenu::deleteConversation(QWidget *context, Conversation conversation)
{
    auto *card = new QuestionCard(QStringLiteral("Delete \"") + conversation.title + QStringLiteral("\"?"),
                                  QStringLiteral("The messages and attachments in this chat will be removed."),
                                  {{QStringLiteral("Cancel"), QStringLiteral("text"), QStringLiteral("cancel")},
                                   {QStringLiteral("Delete"), QStringLiteral("filledDanger"), QStringLiteral("delete")}});
    QCoro::connect(DialogHost::of(context)->open(card), context, [context, id = conversation.id](const QVariant &answer) {
        if (answer.toString() == QLatin1String("delete"))
            runReported(context, ConversationActions::deleteNow(id));
    });
}

} // namespace kv
