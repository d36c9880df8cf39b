#pragma once
#include "data/records.h"
#include "features/chat/transcript/transcript_tile.h"
#include "kv_export.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QPlainTextEdit;

namespace kv {

class AppDatabase;
class AttachmentFiles;
class ToolImages;

// What one tool-call tile shows: the call, its stored result row and the live chat state.
struct KV_APP_EXPORT ToolCallTileData {
    enum class State { running, notRun, failed, done };

    ToolCall call;
    std::optional<Message> result;
    bool streaming = false; // the call's reply is being produced now
    bool dispatching = false; // the controller runs the call now (permission wait included)
    QList<Attachment> attachments; // stored for the result row, in stored order (its pictures are shown)

    [[nodiscard]] State state() const;
    [[nodiscard]] bool cancellable() const { return state() == State::running && dispatching; }
    [[nodiscard]] std::optional<ToolMeta> meta() const;
    [[nodiscard]] ToolArgs arguments() const; // empty map when the text is not JSON
    [[nodiscard]] QString summary() const;
    [[nodiscard]] QStringList summaryLines() const;
    // The badges' texts with their colour roles: "warn", "danger", "muted".
    [[nodiscard]] QList<QPair<QString, QString>> badges() const;
    // Duration, size and "not run", in that order, each only when it applies.
    [[nodiscard]] QStringList figures() const;
    [[nodiscard]] QString resultTitle() const;
    [[nodiscard]] QString resultText() const;
};

// Requests of the tile; any may be empty. Paths handed to openPath and revealPath have been
// checked: a full-output log inside the tool-log folder, a picture inside the attachments folder.
struct KV_APP_EXPORT ToolCallTileActions {
    std::function<void(const QString &callId)> cancel;
    // Shows an agent's own conversation beside the chat.
    std::function<void(const QString &conversationId)> openTranscript;
    std::function<void(const QString &path)> openPath;
    std::function<void(const QString &path)> revealPath;
    std::shared_ptr<AppDatabase> database;  // finds the agent run of a spawn_agent call
    std::shared_ptr<AttachmentFiles> files; // the tool's pictures
};

// The real path of a tool's full-output log when it lies inside the tool-log folder `logRoot`
// (links resolved); none otherwise. Stored metadata arrives by sync, so nothing else is opened.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> confinedLogPath(const QString &logRoot, const QString &logPath);

// One tool call under the reply that asked for it: a header line that says what it does and
// how it went; a click opens its input and result.
class KV_APP_EXPORT ToolCallTile : public TranscriptTile {
    Q_OBJECT
public:
    // `state` holds the expanded flag across recycling (may be null).
    ToolCallTile(ToolCallTileData data, ToolCallTileActions actions, QVariantMap *state = nullptr,
                 QWidget *parent = nullptr);

    void setData(ToolCallTileData data);
    [[nodiscard]] const ToolCallTileData &data() const { return m_data; }
    [[nodiscard]] bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    [[nodiscard]] int heightAtWidth(int width) override;
    [[nodiscard]] QRect cancelRect() const { return m_cancelRect; }
    [[nodiscard]] QRect transcriptRect() const { return m_transcriptRect; }
    [[nodiscard]] ToolImages *imagesView() const { return m_images; }
    // What the links do (tests call them directly).
    void openLog();
    void revealLog();
    void openTranscript();
    static constexpr int kHeaderHeight = 30;
    // The header grows by a line for each further line of a command.
    [[nodiscard]] int headerHeight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void buildBody();
    void refreshBody();
    [[nodiscard]] int bodyHeight(); // measured afresh, also while hidden
    void layoutHeader();

    ToolCallTileData m_data;
    ToolCallTileActions m_actions;
    QVariantMap *m_state = nullptr;
    bool m_expanded = false;
    QWidget *m_body = nullptr;
    QPlainTextEdit *m_input = nullptr;
    QPlainTextEdit *m_output = nullptr;
    QWidget *m_logRow = nullptr;
    ToolImages *m_images = nullptr;
    QRect m_cancelRect;
    QRect m_transcriptRect;
    int m_spin = 0;
    int m_timer = 0;
    std::optional<std::pair<int, int>> m_measured; // the last width asked for and its height
};

} // namespace kv
