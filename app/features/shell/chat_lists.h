#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/records.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QListView>
#include <QMap>
#include <QSet>

namespace kv {

// The project folders shown open; all closed at every start, never stored.
class KV_APP_EXPORT ExpandedProjects : public Notifier<QSet<QString>> {
public:
    QSet<QString> toggle(const QString &path);
    void ensure(const QString &path);

protected:
    QSet<QString> build(Ref) override { return {}; }
};
extern KV_APP_EXPORT const NotifierProvider<ExpandedProjects> expandedProjectsProvider;

struct KV_APP_EXPORT DayGroup {
    QString label;
    QList<Conversation> conversations;
};

// Pinned first, then by calendar days from the local date of the last update to today.
[[nodiscard]] KV_APP_EXPORT QList<DayGroup> groupByDay(const QList<Conversation> &conversations, const QDate &today);

// One row of the sidebar's chat lists: a section header, a hint line, a day label, a project
// folder or a chat.
struct KV_APP_EXPORT ChatListRow {
    enum class Kind { ProjectsHeader, ChatsHeader, Hint, DayLabel, Project, Chat };
    Kind kind = Kind::Hint;
    QString text;        // header, hint and day texts; a chat's title; a folder's base name
    QString key;         // the conversation id or the folder path
    int count = 0;       // chats of a folder
    bool expanded = false;
    bool emphasised = false; // a folder holding the open chat
    bool selected = false;
    bool streaming = false;
    bool insideProject = false;
    std::optional<QString> otherProfile;
    std::optional<Conversation> conversation;
    bool operator==(const ChatListRow &) const = default;
};

struct KV_APP_EXPORT ChatListInput {
    QList<Conversation> conversations; // in list order
    QMap<QString, QString> profileNames;
    QString profileId;
    QSet<QString> expanded;
    std::optional<QString> openId;
    QSet<QString> streaming;
    QDate today;
};

[[nodiscard]] KV_APP_EXPORT QList<ChatListRow> chatListRows(const ChatListInput &input);

// The rows as one list model; a new row list changes only the rows that differ.
class KV_APP_EXPORT ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    void setRows(QList<ChatListRow> rows);
    [[nodiscard]] const ChatListRow &row(int i) const { return m_rows.at(i); }
    [[nodiscard]] const QList<ChatListRow> &rows() const { return m_rows; }

private:
    QList<ChatListRow> m_rows;
};

enum class RemoveProjectChoice { keepChats, deleteChats };

[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<RemoveProjectChoice>>
showRemoveProjectDialog(QWidget *context, int chats, QString folderName);

// Every chat of every profile: PROJECTS with one row per folder, then CHATS by day. A click opens
// a chat or toggles a folder; the three dots and a right-click offer their menus. The keyboard
// reaches the list as one Tab stop: Up and Down walk its chats and folders, Return opens.
class KV_APP_EXPORT ChatLists : public QListView {
    Q_OBJECT
public:
    explicit ChatLists(QWidget *parent = nullptr);

    void setProfileId(const QString &profileId);
    [[nodiscard]] ChatListModel *chatModel() const { return m_model; }
    // The row under a view point's three-dots or plus button, when there is one.
    [[nodiscard]] QRect buttonRect(int row) const;
    // Where "today" comes from; tests fix it.
    static std::function<QDate()> today;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    [[nodiscard]] bool isEntry(int row) const;
    // The nearest chat or folder row from row on, in steps of step (±1); -1 when none.
    [[nodiscard]] int entryFrom(int row, int step) const;
    void moveTo(int row);
    void rebuild();
    void followOpenChat(const std::optional<QString> &id);
    void activate(int row, QPoint globalPos, bool button);
    void projectMenu(int row, QPoint globalPos);
    void newChatIn(const QString &path, const std::optional<QString> &bookmark);
    void newProjectChat();
    void removeProject(const QString &path);

    ChatListModel *m_model;
    QString m_profileId;
    QList<Conversation> m_last;
    int m_pressedRow = -1;
    // The keyboard's row by what it shows, so it stays on it when rows come and go.
    std::optional<std::pair<ChatListRow::Kind, QString>> m_current;
};

} // namespace kv
