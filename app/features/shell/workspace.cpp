#include "features/shell/workspace.h"
#include "ui/after_first_frame.h"

#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "features/agents/agents_panel.h"
#include "features/agents/transcript_panel.h"
#include "features/chat/chat_screen.h"
#include "features/chat/transcript/syntax_highlighter.h"
#include "features/notes/notes_panel.h"
#include "features/terminal/terminal_registry.h"
#include "features/shell/connection_switch.h"
#include "features/shell/no_conversation.h"
#include "features/shell/sidebar.h"
#include "features/shell/sidebar_layout.h"
#include "features/shell/workspace_row.h"
#include "features/tools/permission_prompt_listener.h"
#include "ui/theme.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kv {

Workspace::Workspace(QWidget *parent)
    : QWidget(parent)
    , m_sidebar(new Sidebar)
    , m_handle(new ResizeHandle)
    , m_row(new WorkspaceRow(this))
{
    setObjectName(QStringLiteral("kvWorkspace"));
    listenForPermissionPrompts(this);
    afterFirstFrame(this, [] {
        // Comes into being with the first workspace and then stays for the rest of the run.
        (void)connectionSwitchProvider.read();
        // Shells live as long as the window, whichever chat is open.
        (void)terminalRegistryProvider.read();
    });

    m_row->addFixed(m_sidebar);
    m_row->addFixed(m_handle);
    // The transcript rail, notes panel and agents panel follow the chat area, each after a
    // 1 px divider, once they exist.

    m_notesDivider = new QWidget(this);
    m_notesDivider->setObjectName(QStringLiteral("notesDivider"));
    m_notesDivider->setFixedWidth(1);
    themeFill(m_notesDivider, &KvColors::hairline);
    m_notesSlot = new NotesPanelSlot(this);
    m_notesSlot->setMinimumWidth(kNotesPanelMinWidth);
    m_notesSlot->setMaximumWidth(kNotesPanelWidth);
    m_notesDivider->setVisible(!m_notesSlot->isHidden());
    connect(m_notesSlot, &NotesPanelSlot::shownChanged, m_notesDivider, &QWidget::setVisible);

    connect(m_handle, &ResizeHandle::dragged, this, &Workspace::dragBy);
    connect(m_handle, &ResizeHandle::dragEnded, this, &Workspace::endDrag);

    activeConversationIdProvider.listen(this, [this](const std::optional<QString> &) { showOpenConversation(); });
    sidebarVisibleProvider.listen(this, [this](bool) { follow(); });
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &) { follow(); });
    m_railSlot = new TranscriptRailSlot(this);
    m_agentsSlot = new AgentsPanelSlot(this);
    showOpenConversation();
    m_row->addPanel(m_railSlot, 1 + kTranscriptRailWidth, 1 + TranscriptRail::kMinWidth);
    m_row->addPanel(m_notesDivider, 1, 1);
    m_row->addPanel(m_notesSlot, kNotesPanelWidth, kNotesPanelMinWidth);
    m_row->addPanel(m_agentsSlot, 1 + kAgentsPanelWidth, 1 + AgentsPanel::kMinWidth);
    follow();
}

NotesPanel *Workspace::notesPanel() const { return m_notesSlot->panel(); }

double Workspace::shownWidth() const
{
    const double stored = sidebarWidthFrom(settingsMapProvider.read().valueOr({}));
    return std::clamp(m_draggedWidth.value_or(stored), kSidebarMinWidth, kSidebarMaxWidth);
}

void Workspace::follow()
{
    const bool visible = sidebarVisibleProvider.read();
    m_sidebar->setFixedWidth(static_cast<int>(std::lround(shownWidth())));
    m_sidebar->setVisible(visible);
    m_handle->setVisible(visible);
}

void Workspace::showOpenConversation()
{
    const std::optional<QString> open = activeConversationIdProvider.read();
    if (m_chatShown && open == m_openId)
        return;
    m_chatShown = true;
    m_openId = open;
    QWidget *next = nullptr;
    if (open) {
        auto *screen = new ChatScreen(*open);
        screen->setSidebarToggle(new SidebarToggleButton);
        next = screen;
    } else {
        next = new NoConversation;
    }
    if (QWidget *old = m_row->setChat(next)) {
        // The old screen may be the sender of what opened the new one.
        old->hide();
        if (auto *screen = qobject_cast<ChatScreen *>(old))
            connect(old, &QObject::destroyed, this, [id = screen->conversationId()] {
                // Its code blocks are gone: the highlighter's engine and results go too.
                SyntaxHighlighter::releaseMemory();
                // Once its own connections are gone as well.
                QTimer::singleShot(0, [id] { (void)releaseConversationState(id); });
            });
        old->deleteLater();
    }
    next->show();
    m_chat = next;
}

void Workspace::dragBy(double delta)
{
    const double from = m_draggedWidth.value_or(sidebarWidthFrom(settingsMapProvider.read().valueOr({})));
    m_draggedWidth = std::clamp(from + delta, kSidebarMinWidth, kSidebarMaxWidth);
    follow();
}

void Workspace::endDrag()
{
    if (!m_draggedWidth)
        return;
    // A failed write goes unreported, the dragged width stays.
    (void)storeSidebarWidth(*m_draggedWidth);
}

} // namespace kv
