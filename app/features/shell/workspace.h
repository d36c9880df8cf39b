#pragma once
#include "kv_export.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace kv {

class NotesPanel;
class NotesPanelSlot;
class ResizeHandle;
class Sidebar;
class WorkspaceRow;

// The workspace row, left to right: the sidebar and its resize handle (while the sidebar is
// shown), the open conversation's chat screen or the no-conversation placeholder, then the side
// panels. A settings change only moves widths and visibility; the chat screen is made again only
// when another conversation opens.
class KV_APP_EXPORT Workspace : public QWidget {
    Q_OBJECT
public:
    // Widths of the right-hand panels, and the least each gives up to when the window is short of room.
    static constexpr int kTranscriptRailWidth = 460;
    static constexpr int kNotesPanelWidth = 340;
    static constexpr int kAgentsPanelWidth = 312;
    static constexpr int kNotesPanelMinWidth = 280;

    explicit Workspace(QWidget *parent = nullptr);

    [[nodiscard]] Sidebar *sidebar() const { return m_sidebar; }
    [[nodiscard]] ResizeHandle *resizeHandle() const { return m_handle; }
    // The chat screen of the open conversation, or the placeholder.
    [[nodiscard]] QWidget *chatArea() const { return m_chat; }
    // The sidebar width on screen: the dragged width, else the stored one.
    [[nodiscard]] double shownWidth() const;
    // Null until the notes panel has been opened once.
    [[nodiscard]] NotesPanel *notesPanel() const;
    [[nodiscard]] WorkspaceRow *row() const { return m_row; }

private:
    void follow();
    void showOpenConversation();
    void dragBy(double delta);
    void endDrag();

    Sidebar *m_sidebar;
    ResizeHandle *m_handle;
    WorkspaceRow *m_row;
    QPointer<QWidget> m_chat;
    QWidget *m_railSlot;
    QWidget *m_notesDivider;
    NotesPanelSlot *m_notesSlot;
    QWidget *m_agentsSlot;
    std::optional<QString> m_openId;
    bool m_chatShown = false;
    // Kept for the life of the workspace once the user has dragged.
    std::optional<double> m_draggedWidth;
};

} // namespace kv
