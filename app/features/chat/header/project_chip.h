#pragma once
#include "kv_export.h"
#include "features/chat/header/project_folder.h"
#include "data/records.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

namespace kv {

// Asks for a folder: title and initial folder in, the chosen absolute path out, none when cancelled.
using FolderPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget *parent, QString title, QString start)>;

// The pill beside the chat title: which folder the chat works in and its git branch. A click
// chooses a folder, a right-click detaches it. The git label is followed only while the chip is
// on screen.
class KV_APP_EXPORT ProjectChip : public QWidget {
    Q_OBJECT
public:
    explicit ProjectChip(QWidget *parent = nullptr);
    ~ProjectChip() override;

    // The row to show; displayName defaults to the folder's last path component.
    void setConversation(const Conversation &conversation, std::optional<QString> displayName = std::nullopt);
    void setFolderPicker(FolderPicker picker) { m_picker = std::move(picker); }

    [[nodiscard]] QString label() const;
    // The label as painted: cut with an ellipsis when the chip is narrower than it.
    [[nodiscard]] QString shownLabel() const;
    [[nodiscard]] QColor labelColor() const;
    [[nodiscard]] GitInfo gitState() const { return m_git; }
    [[nodiscard]] bool isFollowingGit() const { return !m_following.isEmpty(); }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

    // QFileDialog::getExistingDirectory.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> systemFolderPicker(QWidget *parent, QString title,
                                                                                QString start);

Q_SIGNALS:
    // After a chosen folder or a clear was written (or failed to be).
    void projectWritten();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void follow();
    void unfollow();
    void gitChanged();
    void refresh();
    [[nodiscard]] QRect labelRect() const;
    void pick();
    void clear();

    std::optional<Conversation> m_conversation;
    std::optional<QString> m_displayName;
    GitInfo m_git;
    QString m_following; // conversation whose git state this chip follows
    QMetaObject::Connection m_gitConnection;
    FolderPicker m_picker;
};

} // namespace kv
