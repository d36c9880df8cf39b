#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QPushButton;

namespace kv {

// The workspace's left column: the active profile, "New chat" and the chats of that profile,
// most recently updated first (a click opens one).
class KV_APP_EXPORT Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showProfile();
    void showChats();
    void showOpenChat();

    std::optional<Profile> m_profile;
    QLabel *m_profileName;
    QLabel *m_profileDetail;
    QPushButton *m_newChat;
    QListWidget *m_chats;
};

} // namespace kv
