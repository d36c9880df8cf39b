#pragma once
#include "data/records.h"
#include "engine/state/chat_state.h"
#include "features/chat/transcript/transcript_tile.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QTextDocument;

namespace kv {

// One run of consecutive compacted messages: a single line saying how many were folded into the
// summary below; a click unfolds them, faded.
class KV_APP_EXPORT CompactedGroupTile : public TranscriptTile {
    Q_OBJECT
public:
    // `state` keeps the unfolded flag across recycling (may be null).
    CompactedGroupTile(QList<Message> run, QVariantMap *state = nullptr, QWidget *parent = nullptr);
    ~CompactedGroupTile() override;

    void setData(QList<Message> run);
    [[nodiscard]] const QList<Message> &messages() const { return m_run; }
    [[nodiscard]] bool isUnfolded() const;
    void setUnfolded(bool unfolded);

    // The messages counted in the line: summaries compacted later are shown but not counted.
    [[nodiscard]] static int countedMessages(const QList<Message> &run);
    [[nodiscard]] static QString headerText(int count, bool unfolded);
    [[nodiscard]] static QString roleLabel(MessageRole role);
    // The key the transcript files this tile under.
    [[nodiscard]] static QString keyFor(const QList<Message> &run);

    [[nodiscard]] QString headerText() const { return headerText(countedMessages(m_run), isUnfolded()); }
    [[nodiscard]] QRect headerRect() const { return m_header; }
    [[nodiscard]] QList<QRect> entryRects() const { return m_entries; }

    [[nodiscard]] int heightAtWidth(int width) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutAt(int width);
    void invalidate();

    QList<Message> m_run;
    QVariantMap *m_state = nullptr;
    bool m_ownUnfolded = false; // without a state map
    std::vector<std::unique_ptr<QTextDocument>> m_docs; // entry contents, made when unfolded
    int m_width = -1;
    int m_height = 0;
    QRect m_header;
    QList<QRect> m_entries; // label and content of each entry
};

// Requests of the summary tile; may be empty. Undo runs at once, without confirmation.
struct KV_APP_EXPORT SummaryTileActions {
    std::function<void(const QString &summaryId)> undoCompaction;
};

// Whether a summary of this conversation may not be undone now: a reply streams or it is being
// compacted.
[[nodiscard]] KV_APP_EXPORT bool summaryLocked(const ChatState &state, const QString &conversationId);

// A message with role "summary": a tinted block that unfolds to the summary sent to the model in
// place of the compacted messages, with a button that undoes the compaction.
class KV_APP_EXPORT SummaryTile : public TranscriptTile {
    Q_OBJECT
public:
    // `state` keeps the expanded flag across recycling (may be null).
    SummaryTile(Message summary, SummaryTileActions actions, QVariantMap *state = nullptr, QWidget *parent = nullptr);
    ~SummaryTile() override;

    void setData(Message summary);
    [[nodiscard]] const Message &message() const { return m_message; }
    // Busy conversations (see summaryLocked) disable the undo button.
    void setBusy(bool busy);
    [[nodiscard]] bool isBusy() const { return m_busy; }
    [[nodiscard]] bool isExpanded() const;
    void setExpanded(bool expanded);

    // The summary without the sentence the compactor puts in front of it.
    [[nodiscard]] static QString shownText(const QString &content);
    [[nodiscard]] static QString subtitle(std::optional<qint64> completionTokens);
    static const QString kTitle;
    static const QString kUndoTip;

    [[nodiscard]] QRect headerRect() const { return m_header; }
    [[nodiscard]] QRect undoRect() const { return m_undo; }
    [[nodiscard]] QRect textRect() const { return m_text; }
    [[nodiscard]] QRect blockRect() const { return m_block; }

    [[nodiscard]] int heightAtWidth(int width) override;
    [[nodiscard]] std::optional<TextPoint> hitTest(QPoint pos) const override;
    void setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to) override;
    [[nodiscard]] QString selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void layoutAt(int width);
    void invalidate();

    Message m_message;
    SummaryTileActions m_actions;
    QVariantMap *m_state = nullptr;
    bool m_ownExpanded = false; // without a state map
    bool m_busy = false;
    bool m_undoHovered = false;
    std::unique_ptr<QTextDocument> m_doc;
    int m_width = -1;
    int m_height = 0;
    QRect m_block, m_header, m_undo, m_text;

    bool m_selActive = false;
    std::optional<TextPoint> m_selFrom;
    std::optional<TextPoint> m_selTo;
};

} // namespace kv
