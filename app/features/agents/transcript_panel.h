#pragma once
#include "agents/agent_panels.h"
#include "kv_export.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace kv {

class ChatScreen;
class ElidedLabel;
class IconButton;

// An agent's conversation, read-only, beside the chat: a header with its title and a close
// button, then the conversation's chat screen without header, composer or terminal.
class KV_APP_EXPORT TranscriptRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 460;
    static constexpr int kMinWidth = 360; // where the window is short of room

    explicit TranscriptRail(QString conversationId, QWidget *parent = nullptr);

    [[nodiscard]] const QString &conversationId() const { return m_conversationId; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] ChatScreen *screen() const { return m_screen; }
    [[nodiscard]] IconButton *closeButton() const { return m_close; }

private:
    QString m_conversationId;
    ElidedLabel *m_title;
    IconButton *m_close;
    ChatScreen *m_screen;
};

// The rail's place in the workspace: a 1 px divider and the rail of transcriptStateProvider's
// conversation, hidden while there is none; a new conversation gets a new rail.
class KV_APP_EXPORT TranscriptRailSlot : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptRailSlot(QWidget *parent = nullptr);
    [[nodiscard]] TranscriptRail *rail() const { return m_rail; }

private:
    void follow(const std::optional<QString> &conversationId);
    QPointer<TranscriptRail> m_rail;
};

} // namespace kv
