#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace kv {

class SidebarToggleButton;

// The chat area while no conversation is open: a prompt to start a chat on the active profile.
class KV_APP_EXPORT NoConversation : public QWidget {
    Q_OBJECT
public:
    explicit NoConversation(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();

    std::optional<Profile> m_profile;
    QLabel *m_title;
    QPushButton *m_newChat;
    SidebarToggleButton *m_toggle;
};

} // namespace kv
