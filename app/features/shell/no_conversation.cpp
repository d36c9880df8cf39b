#include "features/shell/no_conversation.h"
#include "features/shell/app_shortcuts.h"

#include "core/platform/platform_text.h"
#include "core/state/profile_providers.h"
#include "features/shell/new_chat.h"
#include "features/shell/shell_widgets.h"
#include "features/shell/sidebar_layout.h"
#include "ui/action_text.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

NoConversation::NoConversation(QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel)
    , m_newChat(new AddButton(QStringLiteral("New chat")))
    , m_toggle(new SidebarToggleButton(this))
{
    setObjectName(QStringLiteral("kvNoConversation"));
    // Paints its whole area in an opaque colour: what lies under it is not painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    layout->addStretch(1);

    m_title->setObjectName(QStringLiteral("kvNoConversationTitle"));
    styleLabel(m_title, 15, TextRole::Main, QFont::Medium);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    layout->addSpacing(6);

    auto *line = new QLabel(QStringLiteral("Start a chat, attach a project folder, or ask for research in parallel."));
    line->setObjectName(QStringLiteral("kvNoConversationLine"));
    styleLabel(line, 12.5, TextRole::Muted);
    layout->addWidget(line, 0, Qt::AlignHCenter);
    layout->addSpacing(18);

    m_newChat->setObjectName(QStringLiteral("kvPlaceholderNewChat"));
    layout->addWidget(m_newChat, 0, Qt::AlignHCenter);
    connect(m_newChat, &QPushButton::clicked, this, [this] {
        if (m_profile)
            (void)startNewChat(m_profile->id);
    });
    layout->addSpacing(8);

    auto *shortcuts = new QPushButton(actionText(QStringLiteral("Keyboard shortcuts  ") + platform_text::shortcutsHelpKeys()));
    shortcuts->setObjectName(QStringLiteral("kvShortcutsHelp"));
    shortcuts->setProperty("kvButton", QStringLiteral("text"));
    shortcuts->setCursor(Qt::PointingHandCursor);
    connect(shortcuts, &QPushButton::clicked, this, [this] { (void)showShortcutsHelp(this); });
    layout->addWidget(shortcuts, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    m_toggle->move(8, 52);
    m_toggle->raise();

    activeProfileProvider.listen(this, [this](const std::optional<Profile> &) { follow(); });
    sidebarVisibleProvider.listen(this, [this](bool) { follow(); });
    follow();
}

void NoConversation::follow()
{
    m_profile = activeProfileProvider.read();
    m_title->setText(m_profile ? QStringLiteral("What shall we work on?") : QStringLiteral("Choose a profile"));
    m_newChat->setVisible(m_profile.has_value());
    m_toggle->setVisible(!sidebarVisibleProvider.read());
    m_toggle->raise();
}

void NoConversation::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), KvTheme::kv().bg);
}

} // namespace kv
