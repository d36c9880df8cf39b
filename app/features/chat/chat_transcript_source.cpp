/*
 * Turns a conversation's message rows into a flat list of keyed items (messages, tool calls, gaps,
 * compacted groups, summaries) from which the view's tiles are made. The setters take in new rows,
 * attachments, activity or effort, compare them with what is held, and return which items changed.
 * Only a change in the shape of the rows rebuilds the list and asks for a reset; otherwise items
 * are refreshed in place and their indexes stay valid. Each item carries a revision that goes up
 * when its looks change. Tiles and height estimates are made from the prepared items, so a setter
 * must run before the view is told.
 */
#include "features/chat/chat_transcript_source.h"

#include "core/activity_summary.h"
#include "features/chat/message_tile.h"
#include "features/chat/transcript_tiles.h"
#include "features/compaction/compacted_tiles.h"

#include <nlohmann/json.hpp>

namespace kv {

namespace {

const QString kStepBudget = QStringLiteral("step-budget");

// A streamed piece counts as moved when one of these differs; the times matter too, since the
// shown speed comes from the live entry.
bool sameLive(const LiveMessage &a, const LiveMessage &b)
{
    return a.content == b.content && a.reasoning == b.reasoning && a.startedAt == b.startedAt
           && a.firstTokenAt == b.firstTokenAt;
}

// Compares what a call's tile shows. A field added to the tile data must be added here as well, or
// refresh will take the tile for unchanged and keep the old data.
bool sameCall(const ToolCallTileData &a, const ToolCallTileData &b)
{
    return a.call.id == b.call.id && a.call.name == b.call.name && a.call.arguments == b.call.arguments
           && a.result == b.result && a.streaming == b.streaming && a.dispatching == b.dispatching;
}

} // namespace

// A reset replaces the single updates, because after a rebuild the indexes stand for a new list.
// The change must be applied before the source takes in another one.
void TranscriptChange::applyTo(TranscriptView *view) const
{
    if (reset) {
        view->reset();
        return;
    }
    for (int i : changed)
        view->itemChanged(i);
}

ConversationActivity ConversationActivity::of(const ChatState &state, const QString &conversationId, bool busy)
{
    ConversationActivity a;
    a.streaming = state.isStreaming(conversationId);
    if (a.streaming)
        a.activeReply = state.streamingByConversation.value(conversationId);
    // Not filtered by conversation either: a call is looked up by its id, so ids of other
    // conversations' calls find no item here.
    a.runningTools = state.runningTools;
    a.live = state.live; // entries of other conversations match none of our rows
    a.busy = busy || a.streaming;
    a.summaryLocked = kv::summaryLocked(state, conversationId);
    if (state.modelLoading.contains(conversationId))
        a.modelLoading = state.modelLoading.value(conversationId);
    return a;
}

ChatTranscriptSource::ChatTranscriptSource(ChatColors colors, Actions actions)
    : m_colors(std::move(colors)), m_actions(std::move(actions))
{
}

// Gives a copy, or nothing for an unknown id. The stored content may lag behind the live text
// while a reply streams.
std::optional<Message> ChatTranscriptSource::row(const QString &id) const
{
    const int i = m_rowIndex.value(id, -1);
    if (i < 0)
        return std::nullopt;
    return m_rows[i];
}

QStringList ChatTranscriptSource::keys() const
{
    QStringList out;
    for (const Item &item : m_items)
        out << item.key;
    return out;
}

// Nothing means the row is shown as a plain message, while an empty list means a reply that asked
// for tools but has no calls to show. So "[]" gives an empty list and broken JSON gives nothing.
std::optional<QList<ToolCall>> ChatTranscriptSource::callsOf(const Message &row)
{
    if (!row.toolCallsJson)
        return std::nullopt;
    // The last argument turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    const auto parsed = nlohmann::ordered_json::parse(row.toolCallsJson->toStdString(), nullptr, false);
    // Only arrays are ever written; anything else reads as a reply without calls.
    if (parsed.is_discarded() || !parsed.is_array())
        return std::nullopt;
    QList<ToolCall> calls;
    for (const auto &element : parsed) {
        if (element.is_object())
            calls << ToolCall::fromJson(element);
    }
    return calls;
}

// Picks out what decides which items a row yields and in what order. Text that grows in a reply
// without calls leaves its shape alone, so streaming causes no rebuild. A reply with calls but no
// text has a message tile while it streams and loses it when it ends, which does change the shape.
ChatTranscriptSource::Shape ChatTranscriptSource::shapeOf(const Message &row)
{
    Shape s;
    s.id = row.id;
    s.role = row.role;
    s.compacted = row.compacted;
    s.toolCallId = row.toolCallId;
    if (row.role == QLatin1String("assistant") && row.toolCallsJson) {
        s.toolCallsJson = row.toolCallsJson;
        s.stepBudget = row.error == kStepBudget;
        s.showsTile = s.stepBudget || !row.content.isEmpty() || !row.reasoning.value_or(QString()).isEmpty()
                      || row.status == QLatin1String("streaming");
    }
    return s;
}

TranscriptChange ChatTranscriptSource::setMessages(const QList<Message> &rows)
{
    TranscriptChange change;
    std::vector<Shape> shapes;
    shapes.reserve(size_t(rows.size()));
    for (const Message &row : rows)
        shapes.push_back(shapeOf(row));
    // Covers added, removed and reordered rows too, since shapes are compared in order. Rows and
    // shapes are replaced together before the rebuild, which looks up a row's shape by the row's
    // index.
    if (shapes != m_shapes) {
        m_rows = rows;
        m_shapes = std::move(shapes);
        rebuild();
        change.reset = true;
        return change;
    }
    // Same rows in the same places: a flush or an edit of some of them.
    QStringList touched;
    // Equal shapes mean equally many rows with the same ids, so both lists can be walked by one
    // index.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (!(rows[i] == m_rows[i]))
            touched << rows[i].id;
    }
    // The new rows must be in place first, because refreshing reads them from here.
    m_rows = rows;
    for (const QString &id : std::as_const(touched))
        refreshRow(id, change);
    return change;
}

TranscriptChange ChatTranscriptSource::setAttachments(const QMap<QString, QList<Attachment>> &byMessage)
{
    TranscriptChange change;
    QSet<QString> ids;
    for (auto it = byMessage.begin(); it != byMessage.end(); ++it) {
        // A missing key reads as an empty list, so a message that newly appears with no
        // attachments is not counted as changed.
        if (m_attachments.value(it.key()) != it.value())
            ids.insert(it.key());
    }
    // The first pass sees only keys in the new map; this one finds messages whose attachments are
    // gone.
    for (auto it = m_attachments.begin(); it != m_attachments.end(); ++it) {
        if (!byMessage.contains(it.key()))
            ids.insert(it.key());
    }
    m_attachments = byMessage;
    for (const QString &id : std::as_const(ids))
        refreshRow(id, change);
    return change;
}

TranscriptChange ChatTranscriptSource::setActivity(const ConversationActivity &activity)
{
    TranscriptChange change;
    const ConversationActivity old = m_activity;
    // Set before any refresh, since the tile data is built from it; the old value is kept only for
    // comparing.
    m_activity = activity;
    // These four can touch items throughout the list, so each item is checked. Those whose data
    // comes out equal are still not reported.
    if (old.streaming != activity.streaming || old.busy != activity.busy || old.modelLoading != activity.modelLoading
        || old.summaryLocked != activity.summaryLocked) {
        refreshAll(change);
        return change;
    }
    // The calls of the former reply stop reading as in progress and those of the new one begin to.
    if (old.activeReply != activity.activeReply) {
        if (old.activeReply)
            refreshRow(*old.activeReply, change);
        if (activity.activeReply)
            refreshRow(*activity.activeReply, change);
    }
    // A streamed piece: only the rows whose live entry moved.
    for (auto it = activity.live.begin(); it != activity.live.end(); ++it) {
        const auto before = old.live.constFind(it.key());
        if ((before == old.live.constEnd() || !sameLive(*before, it.value())) && m_rowIndex.contains(it.key()))
            refreshRow(it.key(), change);
    }
    // A live entry that is gone means the tile must go back to the stored text, even if the row
    // itself did not change.
    for (auto it = old.live.begin(); it != old.live.end(); ++it) {
        if (!activity.live.contains(it.key()) && m_rowIndex.contains(it.key()))
            refreshRow(it.key(), change);
    }
    if (old.runningTools != activity.runningTools) {
        // Keeps the calls that started or ended. From {a, b} to {b, c} the union is {a, b, c};
        // without the common {b}, a and c are left.
        QSet<QString> moved = old.runningTools;
        moved.unite(activity.runningTools);
        moved.subtract(QSet<QString>(old.runningTools).intersect(activity.runningTools));
        QSet<int> seen(change.changed.begin(), change.changed.end());
        for (const QString &callId : std::as_const(moved)) {
            const int i = m_callItem.value(callId, -1);
            if (i >= 0 && refresh(i) && !seen.contains(i)) {
                seen.insert(i);
                change.changed << i;
            }
        }
    }
    return change;
}

// The effort appears in the data of messages not written by the user, so user messages come
// through the refresh unchanged.
TranscriptChange ChatTranscriptSource::setEffort(const std::optional<QString> &effort)
{
    TranscriptChange change;
    if (effort == m_effort)
        return change;
    m_effort = effort;
    refreshAll(change);
    return change;
}

// Builds the list and its lookup maps anew from rows and shapes. The first pass must be complete
// before items are made, because a call needs its answer from a later row and a message must know
// whether it is the last reply.
void ChatTranscriptSource::rebuild()
{
    m_rowIndex.clear();
    m_toolRowOfCall.clear();
    m_lastReply.reset();
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const Message &row = m_rows[i];
        m_rowIndex.insert(row.id, int(i));
        // A later tool row with the same call id replaces an earlier one.
        if (row.role == QLatin1String("tool") && row.toolCallId)
            m_toolRowOfCall.insert(*row.toolCallId, row.id);
        // Overwritten as the loop goes on, so the last assistant row that is not compacted
        // remains. With none, it stays empty and matches no row.
        if (row.role == QLatin1String("assistant") && !row.compacted)
            m_lastReply = row.id;
    }

    // The old items and their index are set aside, not thrown away: their revisions are needed at
    // the end.
    std::vector<Item> old;
    old.swap(m_items);
    QHash<QString, int> oldByKey;
    oldByKey.swap(m_byKey);
    m_itemsOfRow.clear();
    m_callItem.clear();

    // Enters an item in both maps under the index it is about to get. The key and row id must be
    // read before the item is moved.
    auto add = [this](Item item) {
        const int index = int(m_items.size());
        m_byKey.insert(item.key, index);
        m_itemsOfRow[item.rowId].append(index);
        m_items.push_back(std::move(item));
        return index;
    };
    QList<Message> run;
    // Turns the compacted rows gathered so far into one item. With c1 and c2 compacted and u1
    // after them, the item is "group-c1", and both c1 and c2 lead to its index.
    auto closeRun = [&] {
        if (run.isEmpty())
            return;
        Item item;
        item.kind = Kind::Group;
        item.key = QStringLiteral("group-") + run.first().id;
        item.rowId = run.first().id;
        item.group = run;
        const int index = add(std::move(item));
        // Every member finds the group through its own id.
        for (qsizetype k = 1; k < run.size(); ++k)
            m_itemsOfRow[run[k].id].append(index);
        run.clear();
    };
    for (const Message &row : std::as_const(m_rows)) {
        if (row.compacted) {
            run << row;
            continue;
        }
        // A row that is not compacted ends the run, so the group has to be added before that row's
        // own items to keep the order.
        closeRun();
        if (row.role == QLatin1String("summary")) {
            Item item;
            item.kind = Kind::Summary;
            item.key = row.id;
            item.rowId = row.id;
            item.summary = row;
            item.locked = m_activity.summaryLocked;
            add(std::move(item));
            continue;
        }
        if (row.role == QLatin1String("tool"))
            continue; // shown by the call it answers, or not at all
        const auto calls = row.role == QLatin1String("assistant") ? callsOf(row) : std::nullopt;
        const Shape &shape = m_shapes[size_t(m_rowIndex.value(row.id))];
        // Plain user messages and replies without calls end here with a single item.
        if (!calls) {
            Item item;
            item.kind = Kind::Message;
            item.key = row.id;
            item.rowId = row.id;
            item.message = messageFor(row, false);
            add(std::move(item));
            continue;
        }
        // A reply that asked for tools: its text (when there is any), then its calls. A reply cut
        // off by the step budget keeps its footer, and its calls read "not run".
        if (shape.showsTile) {
            Item item;
            item.kind = Kind::Message;
            item.key = row.id;
            item.rowId = row.id;
            item.message = messageFor(row, !shape.stepBudget);
            add(std::move(item));
        }
        for (const ToolCall &call : *calls) {
            Item item;
            item.kind = Kind::Call;
            // For a reply r1 with text and calls a and b, the keys are r1, r1-a, r1-b and r1-~gap.
            // Keys must be unique, as the old and new lists are matched by them.
            item.key = row.id + QLatin1Char('-') + call.id;
            item.rowId = row.id;
            item.call = callFor(row.id, shape.stepBudget, call);
            if (m_byKey.contains(item.key))
                continue; // a call id given twice: the first one stands
            const int index = add(std::move(item));
            // If another reply already used this call id, the earlier item keeps the entry. An
            // empty id is left out, since it could not tell calls apart.
            if (!call.id.isEmpty() && !m_callItem.contains(call.id))
                m_callItem.insert(call.id, index);
        }
        Item gap;
        gap.kind = Kind::Gap;
        gap.key = row.id + QStringLiteral("-~gap");
        gap.rowId = row.id;
        add(std::move(gap));
    }
    // Needed when the conversation ends with compacted rows, as no later row closes the run.
    closeRun();

    // Items that look as before keep their revisions, so cached heights stay good.
    for (Item &item : m_items) {
        const int o = oldByKey.value(item.key, -1);
        if (o < 0)
            continue;
        const Item &before = old[size_t(o)];
        bool same = before.kind == item.kind;
        if (same) {
            switch (item.kind) {
            case Kind::Message: same = before.message == item.message; break;
            case Kind::Call: same = sameCall(before.call, item.call); break;
            case Kind::Group: same = before.group == item.group; break;
            case Kind::Summary: same = before.summary == item.summary && before.locked == item.locked; break;
            case Kind::Gap: break;
            }
        }
        // An item whose kind or data differs goes one past its old revision, say from 3 to 4, so a
        // height cached for 3 no longer fits. An item with a new key keeps its initial revision.
        item.revision = same ? before.revision : before.revision + 1;
    }
}

// Merges a row with its attachments, its live text and the conversation's state. Rebuild and
// refresh both go through it, so their results can be compared directly.
MessageTileData ChatTranscriptSource::messageFor(const Message &row, bool inToolRun) const
{
    MessageTileData d;
    d.id = row.id;
    d.conversationId = row.conversationId;
    d.role = row.role;
    d.content = row.content;
    d.reasoning = row.reasoning;
    d.status = row.status;
    d.error = row.error;
    d.createdAt = row.createdAt;
    d.durationMs = row.durationMs;
    d.completionTokens = row.completionTokens;
    d.tokensPerSecond = row.tokensPerSecond;
    d.reasoningTokens = row.reasoningTokens;
    d.sourcesJson = row.sourcesJson;
    d.attachments = m_attachments.value(row.id);
    const auto live = m_activity.live.constFind(row.id);
    if (live != m_activity.live.constEnd()) {
        d.hasLive = true;
        d.liveContent = live->content;
        d.liveReasoning = live->reasoning;
        d.liveSpeed = live->estimatedTokensPerSecond();
    }
    // A message followed by its tool calls is not treated as the last reply, even when its row is
    // the latest one.
    d.lastReply = !inToolRun && m_lastReply == row.id;
    d.streaming = m_activity.streaming;
    d.inToolRun = inToolRun;
    d.busy = m_activity.busy;
    const bool streamingRow = row.status == QLatin1String("streaming");
    if (streamingRow)
        d.modelLoading = m_activity.modelLoading;
    if (!d.isUser())
        d.effort = m_effort;
    // Worked out last, because the shown text and reasoning depend on the live fields filled in
    // above. The summary stands in only until the first answer text arrives.
    if (streamingRow && !d.isUser() && d.shownText().isEmpty())
        d.activity = activitySummary(d.shownReasoning());
    return d;
}

ToolCallTileData ChatTranscriptSource::callFor(const QString &rowId, bool stepBudget, const ToolCall &call) const
{
    ToolCallTileData d;
    d.call = call;
    const QString toolRow = m_toolRowOfCall.value(call.id);
    // A call without an id could not be matched to its answer, so it is left without a result.
    if (!call.id.isEmpty() && !toolRow.isEmpty())
        d.result = m_rows[m_rowIndex.value(toolRow)];
    // Running only while the reply that asked for it is the one being produced: an older
    // unanswered call stays "not run" when a later reply streams, and calls asked for after the
    // step budget never run at all.
    d.streaming = !stepBudget && m_activity.activeReply == rowId;
    d.dispatching = m_activity.runningTools.contains(call.id);
    return d;
}

// Builds an item's data again from the current rows and activity, and raises the revision only if
// it differs. The return value tells the caller whether to report the item. It never adds or
// removes items; that is left to rebuild.
bool ChatTranscriptSource::refresh(int index)
{
    Item &item = m_items[size_t(index)];
    const int r = m_rowIndex.value(item.rowId, -1);
    if (r < 0)
        return false;
    const Message &row = m_rows[r];
    bool changed = false;
    switch (item.kind) {
    case Kind::Message: {
        // The item's own inToolRun can be reused: it follows from the calls and the step budget,
        // and a change in either alters the shape and leads to a rebuild.
        MessageTileData d = messageFor(row, item.message.inToolRun);
        changed = !(d == item.message);
        if (changed)
            item.message = std::move(d);
        break;
    }
    case Kind::Call: {
        // The call is taken from the item instead of being parsed again, since changed call JSON
        // also leads to a rebuild.
        ToolCallTileData d = callFor(row.id, m_shapes[size_t(r)].stepBudget, item.call.call);
        changed = !sameCall(d, item.call);
        if (changed)
            item.call = std::move(d);
        break;
    }
    case Kind::Group: {
        QList<Message> group;
        group.reserve(item.group.size());
        // Each member is still among the rows: a removed or newly compacted row would have changed
        // the shapes.
        for (const Message &m : std::as_const(item.group))
            group << m_rows[m_rowIndex.value(m.id)];
        changed = group != item.group;
        if (changed)
            item.group = std::move(group);
        break;
    }
    case Kind::Summary: {
        changed = !(row == item.summary) || item.locked != m_activity.summaryLocked;
        item.summary = row;
        item.locked = m_activity.summaryLocked;
        break;
    }
    case Kind::Gap:
        break;
    }
    if (changed)
        ++item.revision;
    return changed;
}

void ChatTranscriptSource::refreshAll(TranscriptChange &change)
{
    for (int i = 0; i < int(m_items.size()); ++i) {
        if (refresh(i))
            change.changed << i;
    }
}

// Refreshes what a row shows in: its own items, the group it belongs to, or the call it answers. A
// row without items changes nothing.
void ChatTranscriptSource::refreshRow(const QString &rowId, TranscriptChange &change)
{
    QList<int> indices = m_itemsOfRow.value(rowId);
    // A tool row shows in the tile of the call it answers.
    const int r = m_rowIndex.value(rowId, -1);
    // Only the tool row that currently stands for the call counts; one replaced by a later row
    // with the same call id is not shown.
    if (r >= 0 && m_rows[r].toolCallId && m_toolRowOfCall.value(*m_rows[r].toolCallId) == rowId) {
        const int call = m_callItem.value(*m_rows[r].toolCallId, -1);
        if (call >= 0)
            indices << call;
    }
    for (int i : std::as_const(indices)) {
        // Several rows can lead to the same group, so an index is listed once.
        if (refresh(i) && !change.changed.contains(i))
            change.changed << i;
    }
}

// Makes a tile for the item at a valid index; the index is not checked. A call's tile is wrapped
// in a column, which updateTile has to unwrap again.
TranscriptTile *ChatTranscriptSource::createTile(int index, QVariantMap *state, QWidget *parent)
{
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message:
        return new MessageTile(item.message, state, m_colors, m_actions.message, parent);
    case Kind::Call:
        return new ColumnTile(new ToolCallTile(item.call, m_actions.call, state), parent);
    case Kind::Gap:
        return new GapTile(kGapHeight, parent);
    case Kind::Group:
        return makeGroupTile(item.group, state, parent);
    case Kind::Summary:
        return makeSummaryTile(item.summary, item.locked, m_actions.undoCompaction, state, parent);
    }
    return nullptr;
}

// Puts new data into an existing tile. False means the tile is of another type than the item
// needs, and nothing was updated.
bool ChatTranscriptSource::updateTile(TranscriptTile *tile, int index)
{
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message:
        if (auto *t = qobject_cast<MessageTile *>(tile)) {
            t->setData(item.message);
            return true;
        }
        return false;
    case Kind::Call:
        if (auto *column = qobject_cast<ColumnTile *>(tile)) {
            if (auto *t = qobject_cast<ToolCallTile *>(column->inner())) {
                t->setData(item.call);
                return true;
            }
        }
        return false;
    case Kind::Gap:
        // A gap has no data, so a tile of the right type is already up to date.
        return qobject_cast<GapTile *>(tile) != nullptr;
    case Kind::Group:
        return updateGroupTile(tile, item.group);
    case Kind::Summary:
        return updateSummaryTile(tile, item.summary, item.locked);
    }
    return false;
}

// A rough height from the text length, found without laying out a tile. At width 1000 the column
// is 820 and a line holds 117 characters; 500 characters with 2 line breaks give 4 + 2 + 1 = 7
// lines, so 154, plus 70 for an ordinary reply: 224.
int ChatTranscriptSource::estimateHeight(int index, int width) const
{
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message: {
        const MessageTileData &m = item.message;
        // The column is held between 200 and 820, so a very narrow or not yet sized view still
        // gives a usable line length.
        const int column = qMax(200, qMin(820, width - 48));
        const int charsPerLine = qMax(20, column / 7);
        const QString text = m.shownText();
        const int lines = int(text.size()) / charsPerLine + int(text.count(QLatin1Char('\n'))) + 1;
        return lines * 22 + (m.isUser() ? 60 : (m.inToolRun ? 20 : 70));
    }
    case Kind::Call:
        return ToolCallTile::kHeaderHeight + 6;
    case Kind::Gap:
        return kGapHeight;
    case Kind::Group:
        return 48;
    case Kind::Summary:
        return 76;
    }
    return 80;
}

} // namespace kv
