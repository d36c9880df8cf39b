#pragma once
#include "core/state/attachment_service.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace kv {

class ComposerChips;
class ComposerField;
class PendingChipsRow;

// What the chat screen hands the composer: sending (the controller's send of this conversation)
// and stopping its reply.
struct KV_APP_EXPORT ComposerActions {
    std::function<QCoro::Task<>(QString text)> onSend;
    std::function<void()> onStop;
};

// The message input at the foot of a writable chat: pending attachments, the text field, and a
// control row with "+", the chips, the key hint and Send / Stop. It watches its conversation's part
// of the chat state (pending attachments, busy or streaming), attach failures, the active profile,
// the settings and the profile's models; sending and stopping go through the actions, attachments
// and the chips' choices through the conversation's settings.
class KV_APP_EXPORT Composer : public QWidget {
    Q_OBJECT
public:
    // Picks files to attach: the chosen local paths, empty when cancelled.
    using FileChooser = std::function<QCoro::Task<QStringList>(QWidget *parent)>;

    Composer(Conversation conversation, ComposerActions actions, QWidget *parent = nullptr);
    ~Composer() override;

    // Keeps the typed text.
    void setConversation(Conversation conversation);

    [[nodiscard]] const Conversation &conversation() const { return m_conversation; }
    // Streaming, or busy with a send that has not reached its reply yet: no second send.
    [[nodiscard]] bool blocked() const;

    // Sends the field's text with the pending attachments (what Return and Send do).
    void send();
    // Files, else an image, else text, from the clipboard (what Ctrl+V does).
    void paste();
    // The "+" button: choose files and attach them.
    void pickFiles();
    // Replaces the system file dialog (tests).
    void setFileChooser(FileChooser chooser) { m_chooseFiles = std::move(chooser); }

    [[nodiscard]] ComposerField *field() const { return m_field; }
    [[nodiscard]] ComposerChips *chips() const { return m_chips; }
    [[nodiscard]] PendingChipsRow *pendingRow() const { return m_pending; }
    [[nodiscard]] QString hintText() const;
    // Messages waiting for the snack bar now showing to go.
    [[nodiscard]] QStringList queuedMessages() const { return m_messages; }

    // What the composer shows of the chat state: its conversation's pending attachments, whether
    // it is busy (a send not ended yet, or a reply streaming), and whether an attach failure is
    // still kept there.
    struct ChatView {
        QList<PendingAttachment> pending;
        bool busy = false;
        bool attachError = false;
        friend bool operator==(const ChatView &, const ChatView &) = default;
    };

    // "Pasted image <local date and time>.png", with "-" for ":" and no fraction of a second.
    [[nodiscard]] static QString pastedImageName(const QDateTime &now);

Q_SIGNALS:
    // The composer took in a change of the chat state it shows.
    void chatViewChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void watch();
    void watchModels();
    void refreshState();
    void showChatView(const ChatView &view);
    void refreshHint();
    void refreshBusy();
    void queueMessage(const QString &message);
    void showNextMessage();
    void handOver(const QString &text);
    [[nodiscard]] QRect cardRect() const;

    Conversation m_conversation;
    bool m_busy = false;
    ComposerActions m_actions;
    FileChooser m_chooseFiles;

    QWidget *m_card = nullptr;
    PendingChipsRow *m_pending = nullptr;
    ComposerField *m_field = nullptr;
    QWidget *m_attachButton = nullptr;
    ComposerChips *m_chips = nullptr;
    QWidget *m_keyHint = nullptr;
    QWidget *m_sendButton = nullptr;

    QMetaObject::Connection m_modelsConnection;
    QString m_modelsProfile;
    QStringList m_messages;      // attach and send failures still to show
    QPointer<QWidget> m_snackBar; // the one of ours on screen
    bool m_keyFocus = false; // the field has the focus, reached by Tab or Shift+Tab
};

} // namespace kv
