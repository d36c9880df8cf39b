#include "features/conversations/conversation_actions.h"

#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "data/database_error.h"
#include "data/live_query.h"
#include "features/conversations/conversation_exporter.h"
#include "features/conversations/menu_choice.h"
#include "features/conversations/project_move_card.h"
#include "features/conversations/question_card.h"
#include "features/terminal/terminal_registry.h"
#include "core/platform/native_bridge.h"
#include "ui/file_dialogs.h"
#include "ui/snack_bar.h"
#include "ui/text_prompt_dialog.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace kv {

namespace {

QString failureText(const std::exception &e)
{
    if (const auto *db = dynamic_cast<const DatabaseException *>(&e))
        return db->message();
    return QString::fromUtf8(e.what());
}

void report(const QPointer<QWidget> &context, const QString &text)
{
    if (context)
        showSnackBar(context, text);
}

QCoro::Task<std::optional<QString>> systemSavePath(QWidget *context, QString suggestedName, QString mime)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QFileDialog *dialog = makeSaveDialog(context, QStringLiteral("Export chat"), folder, suggestedName, mime);
    dialog->setObjectName(QStringLiteral("exportDialog"));
    co_return co_await chosenPath(dialog);
}

QCoro::Task<std::optional<QString>> systemFolder(QWidget *context, QString title)
{
    auto *dialog = new QFileDialog(context ? context->window() : nullptr, title, QDir::homePath());
    dialog->setObjectName(QStringLiteral("folderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    co_return co_await chosenPath(dialog);
}

void writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()).toStdString());
}

} // namespace

ConversationActions::SavePathChooser ConversationActions::savePathChooser = systemSavePath;
ConversationActions::FolderChooser ConversationActions::folderChooser = systemFolder;

QCoro::Task<std::optional<QString>> chooseProjectFolder(QWidget *context)
{
    return ConversationActions::folderChooser(context, QStringLiteral("Choose a project folder"));
}

QString ConversationActions::moveTitle(const QString &title)
{
    return QStringLiteral("Move \"") + title + QStringLiteral("\" to a project");
}

QString ConversationActions::countText(int chats)
{
    return QString::number(chats) + QStringLiteral(" chat") + (chats == 1 ? QString() : QStringLiteral("s"));
}

QList<ConversationActions::MenuEntry> ConversationActions::menuEntries(const Conversation &conversation)
{
    QList<MenuEntry> entries{
        {QStringLiteral("rename"), QStringLiteral("Rename")},
        {QStringLiteral("pin"), conversation.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin")},
        {},
        {QStringLiteral("move"), QStringLiteral("Move to project…")},
    };
    if (conversation.projectPath)
        entries.append({QStringLiteral("unproject"), QStringLiteral("Remove from project")});
    entries.append({{},
                    {QStringLiteral("md"), QStringLiteral("Export as Markdown…")},
                    {QStringLiteral("json"), QStringLiteral("Export as JSON…")},
                    {},
                    {QStringLiteral("delete"), QStringLiteral("Delete…")}});
    return entries;
}

QCoro::Task<> ConversationActions::showActionsMenu(QWidget *context, Conversation conversation, QPoint globalPos)
{
    QPointer<QWidget> guard(context);
    auto *menu = new QMenu(context);
    menu->setObjectName(QStringLiteral("chatActionsMenu"));
    for (const MenuEntry &e : menuEntries(conversation)) {
        if (e.value.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        menu->addAction(e.label)->setData(e.value);
    }
    const QString value = co_await popupChoice(menu, globalPos);
    if (!guard || value.isEmpty())
        co_return;
    if (value == QLatin1String("rename"))
        co_await rename(guard, conversation);
    else if (value == QLatin1String("pin"))
        co_await togglePin(guard, conversation);
    else if (value == QLatin1String("move"))
        co_await moveToProject(guard, conversation);
    else if (value == QLatin1String("unproject"))
        co_await setProject(guard, conversation.id, std::nullopt, std::nullopt);
    else if (value == QLatin1String("md") || value == QLatin1String("json"))
        co_await exportConversation(guard, conversation, value == QLatin1String("json"));
    else if (value == QLatin1String("delete"))
        co_await deleteConversation(guard, conversation);
}

QCoro::Task<> ConversationActions::rename(QWidget *context, Conversation conversation)
{
    QPointer<QWidget> guard(context);
    const std::optional<QString> answer =
        co_await showTextPrompt(context, QStringLiteral("Rename"), conversation.title, QStringLiteral("Rename chat"));
    if (!answer || answer->trimmed().isEmpty())
        co_return;
    try {
        (void)co_await databaseProvider.read()->renameConversation(conversation.id, answer->trimmed());
    } catch (const std::exception &e) {
        report(guard, failureText(e));
    }
}

QCoro::Task<> ConversationActions::togglePin(QWidget *context, Conversation conversation)
{
    QPointer<QWidget> guard(context);
    try {
        (void)co_await databaseProvider.read()->setPinned(conversation.id, !conversation.pinned);
    } catch (const std::exception &e) {
        report(guard, failureText(e));
    }
}

QCoro::Task<QList<ProjectEntry>> ConversationActions::projects()
{
    const LiveQueryPtr<QList<Conversation>> query = databaseProvider.read()->watchAllConversations();
    if (query->deliveries() == 0)
        co_await qCoro(query.get(), &LiveQueryBase::updated);
    if (query->hasError())
        std::rethrow_exception(query->error());
    const QList<Conversation> all = query->value().value_or(QList<Conversation>());
    QList<ProjectEntry> entries;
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
    std::stable_sort(entries.begin(), entries.end(), [](const ProjectEntry &a, const ProjectEntry &b) {
        return a.path.toLower() < b.path.toLower();
    });
    co_return entries;
}

QCoro::Task<> ConversationActions::setProject(QWidget *context, QString conversationId, std::optional<QString> path,
                                              std::optional<QString> bookmark)
{
    QPointer<QWidget> guard(context);
    try {
        ConversationPatch change;
        change.projectPath = Value<std::optional<QString>>(path);
        change.projectBookmark = Value<std::optional<QString>>(bookmark);
        (void)co_await databaseProvider.read()->updateConversation(conversationId, change);
    } catch (const std::exception &e) {
        report(guard, failureText(e));
    }
}

QCoro::Task<> ConversationActions::moveToProject(QWidget *context, Conversation conversation)
{
    QPointer<QWidget> guard(context);
    QList<ProjectEntry> entries;
    try {
        entries = co_await projects();
    } catch (const std::exception &e) {
        report(guard, failureText(e));
        co_return;
    }
    if (!guard)
        co_return;
    const QVariant choice = co_await DialogHost::of(guard)->open(new ProjectMoveCard(conversation, entries));
    if (!guard || !choice.isValid())
        co_return;
    if (choice.metaType() == QMetaType::fromType<int>()) {
        const ProjectEntry entry = entries.value(choice.toInt());
        co_await setProject(guard, conversation.id, entry.path, entry.bookmark);
        co_return;
    }
    const std::optional<QString> folder = co_await chooseProjectFolder(guard);
    if (!folder || !guard)
        co_return;
    std::optional<QString> bookmark;
    try {
        bookmark = co_await nativeBridgeProvider.read()->createBookmark(*folder);
    } catch (const std::exception &e) {
        report(guard, failureText(e));
        co_return;
    }
    co_await setProject(guard, conversation.id, *folder, bookmark);
}

QCoro::Task<> ConversationActions::exportConversation(QWidget *context, Conversation conversation, bool asJson)
{
    QPointer<QWidget> guard(context);
    try {
        const std::shared_ptr<AppDatabase> db = databaseProvider.read();
        const QList<Message> messages = co_await db->getMessages(conversation.id);
        QStringList ids;
        for (const Message &m : messages)
            ids << m.id;
        const QList<Attachment> attachments = co_await db->getAttachmentsForMessages(ids);
        ConversationExporter::AttachmentsByMessage byMessage;
        for (const Attachment &a : attachments)
            byMessage[a.messageId].append(a);
        const std::optional<Profile> profile = co_await db->getProfile(conversation.profileId);
        const QString profileName = profile ? profile->name : QStringLiteral("unknown");
        const QString text = asJson ? ConversationExporter::json(byMessage, conversation, messages, profileName)
                                    : ConversationExporter::markdown(byMessage, conversation, messages, profileName);
        const QString name = ConversationExporter::fileStem(conversation)
            + (asJson ? QStringLiteral(".json") : QStringLiteral(".md"));
        const QString mime = asJson ? QStringLiteral("application/json") : QStringLiteral("text/markdown");
        const std::optional<QString> path = co_await savePathChooser(guard, name, mime);
        if (!path)
            co_return;
        writeWhole(*path, text.toUtf8());
        if (guard) {
            removeSnackBars(guard);
            showSnackBar(guard, QStringLiteral("Exported to ") + *path);
        }
    } catch (const std::exception &e) {
        report(guard, failureText(e));
    }
}

QCoro::Task<> ConversationActions::deleteConversation(QWidget *context, Conversation conversation)
{
    QPointer<QWidget> guard(context);
    if (!guard)
        co_return;
    auto *card = new QuestionCard(QStringLiteral("Delete \"") + conversation.title + QStringLiteral("\"?"),
                                  QStringLiteral("The messages and attachments in this chat will be removed."),
                                  {{QStringLiteral("Cancel"), QStringLiteral("text"), QStringLiteral("cancel")},
                                   {QStringLiteral("Delete"), QStringLiteral("filledDanger"), QStringLiteral("delete")}});
    const QVariant answer = co_await DialogHost::of(guard)->open(card);
    if (answer.toString() != QLatin1String("delete"))
        co_return;
    try {
        co_await deleteNow(conversation.id);
    } catch (const std::exception &e) {
        report(guard, failureText(e));
    }
}

QCoro::Task<> ConversationActions::deleteNow(QString conversationId)
{
    terminalRegistryProvider.notifier().close(conversationId);
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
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
        try {
            co_await files->deleteStored(a.storedPath);
        } catch (const std::exception &) {
        }
    }
}

} // namespace kv
