#pragma once
#include "data/records.h"
#include "features/chat/chat_colors.h"
#include "features/chat/chat_state.h"
#include "features/chat/message_tile_data.h"
#include "features/chat/tool_call_tile.h"
#include "features/chat/transcript_view.h"
#include "kv_export.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>

#include <functional>
#include <optional>
#include <vector>

namespace kv {

// What changed in the transcript after an input arrived: either the set of items (the view
// resets, keeping what it knows by key) or some items' looks.
struct KV_APP_EXPORT TranscriptChange {
    bool reset = false;
    QList<int> changed;
    [[nodiscard]] bool isEmpty() const { return !reset && changed.isEmpty(); }
    void applyTo(TranscriptView *view) const;
};

// The in-flight part of one conversation, taken from the chat engine's state.
struct KV_APP_EXPORT ConversationActivity {
    bool streaming = false;                  // a reply of the conversation streams
    std::optional<QString> activeReply;      // the assistant row whose tool calls may be running
    QMap<QString, LiveMessage> live;         // live entries of this conversation's rows
    QSet<QString> runningTools;              // call ids the engine runs now
    bool busy = false;                       // started but not streaming yet counts too
    bool summaryLocked = false;              // streaming or compacting: no undo of a compaction
    std::optional<QString> modelLoading;

    [[nodiscard]] static ConversationActivity of(const ChatState &state, const QString &conversationId, bool busy);
};

// The chat's transcript as items: message tiles, one item per tool call under the reply that
// asked for it, runs of compacted messages and summaries. The item list and the call → tool row
// map are made again only when the set of rows changes; a flushed row, a streamed piece or a
// running tool touches its own items.
class KV_APP_EXPORT ChatTranscriptSource : public TranscriptSource {
public:
    enum class Kind { Message, Call, Gap, Group, Summary };

    struct Actions {
        MessageTileActions message;
        ToolCallTileActions call;
        std::function<void(const QString &summaryId)> undoCompaction;
    };

    ChatTranscriptSource(ChatColors colors, Actions actions);

    TranscriptChange setMessages(const QList<Message> &rows);
    TranscriptChange setAttachments(const QMap<QString, QList<Attachment>> &byMessage);
    TranscriptChange setActivity(const ConversationActivity &activity);
    TranscriptChange setEffort(const std::optional<QString> &effort);

    [[nodiscard]] const QList<Message> &rows() const { return m_rows; }
    [[nodiscard]] std::optional<Message> row(const QString &id) const;
    [[nodiscard]] Kind kind(int index) const { return m_items[size_t(index)].kind; }
    [[nodiscard]] int indexOf(const QString &key) const { return m_byKey.value(key, -1); }
    [[nodiscard]] const MessageTileData &messageData(int index) const { return m_items[size_t(index)].message; }
    [[nodiscard]] const ToolCallTileData &callData(int index) const { return m_items[size_t(index)].call; }
    [[nodiscard]] const QList<Message> &groupRows(int index) const { return m_items[size_t(index)].group; }
    [[nodiscard]] const Message &summaryRow(int index) const { return m_items[size_t(index)].summary; }
    [[nodiscard]] QStringList keys() const;

    int count() const override { return int(m_items.size()); }
    QString key(int index) const override { return m_items[size_t(index)].key; }
    quint64 revision(int index) const override { return m_items[size_t(index)].revision; }
    TranscriptTile *createTile(int index, QVariantMap *state, QWidget *parent) override;
    bool updateTile(TranscriptTile *tile, int index) override;
    int estimateHeight(int index, int width) const override;

    static constexpr int kGapHeight = 10; // below a reply's tool calls

private:
    struct Item {
        Kind kind = Kind::Message;
        QString key;
        quint64 revision = 1;
        QString rowId;           // the row behind it (the asking reply for calls and gaps)
        MessageTileData message; // Message
        ToolCallTileData call;   // Call
        QList<Message> group;    // Group
        Message summary;         // Summary
        bool locked = false;     // Summary: undo disabled
    };
    // What of a row decides which items exist.
    struct Shape {
        QString id;
        QString role;
        bool compacted = false;
        bool showsTile = false;
        bool stepBudget = false;
        std::optional<QString> toolCallsJson;
        std::optional<QString> toolCallId;
        bool operator==(const Shape &) const = default;
    };

    [[nodiscard]] static Shape shapeOf(const Message &row);
    [[nodiscard]] static std::optional<QList<ToolCall>> callsOf(const Message &row);
    void rebuild();
    [[nodiscard]] MessageTileData messageFor(const Message &row, bool inToolRun) const;
    [[nodiscard]] ToolCallTileData callFor(const QString &rowId, bool stepBudget, const ToolCall &call) const;
    // Recomputes one item from the rows and state; true when its look changed.
    bool refresh(int index);
    void refreshAll(TranscriptChange &change);
    void refreshRow(const QString &rowId, TranscriptChange &change);

    ChatColors m_colors;
    Actions m_actions;
    QList<Message> m_rows;
    std::vector<Shape> m_shapes;
    QHash<QString, int> m_rowIndex;                 // row id → index in m_rows
    QMap<QString, QList<Attachment>> m_attachments;
    ConversationActivity m_activity;
    std::optional<QString> m_effort;
    std::optional<QString> m_lastReply;

    std::vector<Item> m_items;
    QHash<QString, int> m_byKey;
    QHash<QString, QList<int>> m_itemsOfRow;        // row id → its items (message, calls, group, summary)
    QHash<QString, int> m_callItem;                 // call id → its item
    QHash<QString, QString> m_toolRowOfCall;        // call id → tool row id answering it
};

} // namespace kv
