#pragma once
#include "data/records.h"
#include "ui/chat_colors.h"
#include "engine/state/chat_state.h"
#include "features/chat/transcript/message_tile_data.h"
#include "features/chat/transcript/tool_call_tile.h"
#include "features/chat/transcript/transcript_view.h"
#include "kv_export.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>

#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace kv {

// What changed in the transcript after an input arrived: the set of items from `resetFrom` on
// (the view resets that tail, keeping what it knows by key) and the looks of items before it.
struct KV_APP_EXPORT TranscriptChange {
    bool reset = false;
    int resetFrom = 0; // with reset: items before it kept their keys and places
    QList<int> changed;
    [[nodiscard]] bool isEmpty() const { return !reset && changed.isEmpty(); }
    // This change followed by `later`, as one.
    void merge(const TranscriptChange &later);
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
    friend bool operator==(const ConversationActivity &, const ConversationActivity &) = default;
};

// The chat's transcript as items: message tiles, one item per tool call under the reply that
// asked for it, runs of compacted messages and summaries. When the set of rows changes, the
// items are placed again from the first row whose place changed (new rows at the end only add
// theirs); a flushed row, a streamed piece or a running tool touches its own items.
class KV_APP_EXPORT ChatTranscriptSource : public TranscriptSource {
public:
    enum class Kind { Message, Call, Gap, Group, Summary };

    struct Actions {
        MessageTileActions message;
        ToolCallTileActions call;
        std::function<void(const QString &summaryId)> undoCompaction;
        // An agent's transcript: no edit, retry, continue, cancel or undo; copying stays.
        bool readOnly = false;
    };

    ChatTranscriptSource(ChatColors colors, Actions actions);

    TranscriptChange setMessages(const QList<Message> &rows);
    TranscriptChange setAttachments(const QMap<QString, QList<Attachment>> &byMessage);
    TranscriptChange setActivity(const ConversationActivity &activity);
    TranscriptChange setEffort(const std::optional<QString> &effort);
    // Colours of a new theme: every tile made with the old ones is made again on its next update.
    void setColors(ChatColors colors);

    [[nodiscard]] const QList<Message> &rows() const { return m_rows; }
    [[nodiscard]] std::optional<Message> row(const QString &id) const;
    [[nodiscard]] bool hasRow(const QString &id) const { return m_rowIndex.contains(id); }
    [[nodiscard]] bool hasCall(const QString &callId) const { return m_callItems.contains(callId); }
    [[nodiscard]] Kind kind(int index) const { return m_items[size_t(index)].kind; }
    [[nodiscard]] int indexOf(const QString &key) const { return m_byKey.value(key, -1); }
    // Each of these is for items of its kind only.
    [[nodiscard]] const MessageTileData &messageData(int index) const { return m_items[size_t(index)].message(); }
    [[nodiscard]] const ToolCallTileData &callData(int index) const { return m_items[size_t(index)].call(); }
    [[nodiscard]] const QList<Message> &groupRows(int index) const { return m_items[size_t(index)].group(); }
    [[nodiscard]] const Message &summaryRow(int index) const { return m_items[size_t(index)].summary(); }
    [[nodiscard]] bool summaryLocked(int index) const { return m_items[size_t(index)].locked; }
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
        bool locked = false;     // Summary: undo disabled
        // What the tile shows, by kind: nothing (a gap), a message, a call, a run of compacted
        // rows or a summary row.
        std::variant<std::monostate, MessageTileData, ToolCallTileData, QList<Message>, Message> data;

        MessageTileData &message() { return std::get<MessageTileData>(data); }
        ToolCallTileData &call() { return std::get<ToolCallTileData>(data); }
        QList<Message> &group() { return std::get<QList<Message>>(data); }
        Message &summary() { return std::get<Message>(data); }
        const MessageTileData &message() const { return std::get<MessageTileData>(data); }
        const ToolCallTileData &call() const { return std::get<ToolCallTileData>(data); }
        const QList<Message> &group() const { return std::get<QList<Message>>(data); }
        const Message &summary() const { return std::get<Message>(data); }
    };
    // What of a row decides which items exist.
    struct Shape {
        QString id;
        MessageRole role{};
        bool compacted = false;
        bool showsTile = false;
        bool stepBudget = false;
        std::optional<QString> toolCallsJson;
        std::optional<QString> toolCallId;
        bool operator==(const Shape &) const = default;
    };

    TranscriptTile *makeTile(int index, QVariantMap *state, QWidget *parent);
    [[nodiscard]] static Shape shapeOf(const Message &row);
    [[nodiscard]] static bool hasShape(const Message &row, const Shape &shape);
    [[nodiscard]] static std::optional<QList<ToolCall>> callsOf(const Message &row);
    // Places the items again for rows from `first` on; rows before it keep their shapes.
    void regroupFrom(qsizetype first, const QList<Message> &rows, TranscriptChange &change);
    void place(qsizetype rowIndex, std::optional<int> &openGroup);
    int add(Item item);
    [[nodiscard]] std::optional<QString> findLastReply() const;
    [[nodiscard]] int answerOf(const QString &callId) const; // row index of the tool row answering, or -1
    [[nodiscard]] MessageTileData messageFor(const Message &row, bool inToolRun) const;
    [[nodiscard]] ToolCallTileData callFor(const QString &rowId, bool stepBudget, const ToolCall &call) const;
    // Recomputes one item from the rows and state; true when its look changed.
    bool refresh(int index);
    // The conversation-wide flags (streaming, busy, model loading, effort, undo lock) changed.
    void refreshFlags(TranscriptChange &change);
    void refreshRow(const QString &rowId, TranscriptChange &change);
    void refreshItem(int index, TranscriptChange &change);

    ChatColors m_colors;
    int m_colorGeneration = 0;
    Actions m_actions;
    QList<Message> m_rows;
    std::vector<Shape> m_shapes;
    std::vector<int> m_itemStart;                   // per row: the number of items placed before it
    QHash<QString, int> m_rowIndex;                 // row id → index in m_rows
    QMap<QString, QList<Attachment>> m_attachments;
    ConversationActivity m_activity;
    std::optional<QString> m_effort;
    std::optional<QString> m_lastReply;

    // Revisions come from one counter: a key that goes and comes back with another look never
    // meets the height the view measured for its old one.
    quint64 m_revisions = 0;
    std::deque<Item> m_items; // grows at the end without moving what it holds
    QHash<QString, int> m_byKey;
    QHash<QString, QList<int>> m_itemsOfRow;        // row id → its items (message, calls, group, summary)
    QHash<QString, QList<int>> m_callItems;         // call id → its items, in order
    QHash<QString, QList<int>> m_toolRowsOfCall;    // call id → tool rows answering it, in order; the last counts
};

} // namespace kv
