#pragma once
#include "core/providers/providers.h"
#include "features/chat/agent_run_watch.h"
#include "data/records.h"
#include "features/terminal/terminal_pane_view.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kv {

class ChatHeader;
class Composer;
struct ChatState;
class ChatTranscriptSource;
class TranscriptView;
class TerminalPaneView;
struct ConversationActivity;

// One conversation: agent banner, title, the transcript of its messages with their tool calls and
// summaries, and the composer. Follows the end while a reply streams and settles there when
// opened; files dropped on it become attachments. Read-only screens (an agent's transcript
// beside a chat) show only the transcript.
class KV_APP_EXPORT ChatScreen : public QWidget {
    Q_OBJECT
public:
    enum class Area { Nothing, Error, Empty, Transcript };

    explicit ChatScreen(QString conversationId, bool readOnly = false, QWidget *parent = nullptr);
    ~ChatScreen() override;

    [[nodiscard]] const QString &conversationId() const { return m_conversationId; }
    [[nodiscard]] bool isReadOnly() const { return m_readOnly; }

    // What the composer's send and stop are bound to.
    QCoro::Task<> send(QString text);
    void stop();

    [[nodiscard]] TranscriptView *transcript() const { return m_view; }
    [[nodiscard]] ChatTranscriptSource *transcriptSource() const { return m_source.get(); }
    [[nodiscard]] QWidget *composerSlot() const { return m_composerSlot; }
    [[nodiscard]] Composer *composer() const { return m_composer; }
    [[nodiscard]] ChatHeader *header() const { return m_header; }
    // The conversation's terminal while its pane is shown.
    [[nodiscard]] TerminalPaneView *terminalPane() const { return m_terminalPane; }
    [[nodiscard]] Area area() const { return m_area; }
    [[nodiscard]] bool isDragging() const { return m_dragging; }
    [[nodiscard]] bool showsConversation() const;

    // The sidebar's show/hide button for the header; kept until the header exists.
    void setSidebarToggle(QWidget *toggle);

    // A chat is asked for that opens a while later (a new one is written first): the user's focus
    // moves from now on count against its composer taking the focus.
    static void noteOpenRequest();

Q_SIGNALS:
    // The screen took in a change of the chat state it shows.
    void activityChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void conversationChanged();
    void messagesChanged();
    void attachmentsChanged();
    void chatStateChanged();
    void effortChanged();
    void agentRunsChanged();
    void showArea(Area area, const QString &error = {});
    void setDragging(bool dragging);
    void watchAgent();
    void updateBanner();
    void terminalPaneChanged();
    void claimFocus();
    void wrapUp();
    // This conversation's part of the chat state: its flags, the live text of its rows, the
    // running calls of its replies.
    [[nodiscard]] ConversationActivity shownActivity(const ChatState &state) const;
    [[nodiscard]] ConversationActivity activity() const;

    QString m_conversationId;
    bool m_readOnly;
    std::optional<Conversation> m_conversation;
    std::unique_ptr<ChatTranscriptSource> m_source;

    QWidget *m_column = nullptr;
    QWidget *m_banner = nullptr;
    QPushButton *m_backButton = nullptr;
    ChatHeader *m_header = nullptr;
    QPointer<QWidget> m_sidebarToggle; // waiting for the header
    QStackedWidget *m_stack = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_empty = nullptr;
    TranscriptView *m_view = nullptr;
    QWidget *m_composerSlot = nullptr;
    Composer *m_composer = nullptr;
    QWidget *m_overlay = nullptr;
    QPointer<TerminalPaneView> m_terminalPane;
    Area m_area = Area::Nothing;
    bool m_dragging = false;
    // The composer takes the focus once it is there, unless the user put the focus elsewhere
    // (a click, a shortcut) after asking for the chat, while it was still being made or loaded.
    bool m_claimFocus = true;
    quint64 m_focusMovesAtOpen = 0;

    // Agent conversations: who started the run, and whether it still runs.
    bool m_agentWatched = false;
    std::optional<QString> m_parentId;
    AgentRunWatch *m_agentRuns = nullptr;
    bool m_agentRunning = false;
};

} // namespace kv
