/*
 * Turns a conversation's message rows into the flat list of items a transcript view shows:
 * messages, tool calls, gaps, groups of compacted rows and summaries. Rows, attachments, activity
 * and effort come in through setters that compare them with the stored state and return a
 * TranscriptChange naming the items to redraw and, when items moved, where to rebuild from. The
 * lookup tables hold positions in the row and item lists, so regroupFrom cuts and refills them
 * together. An item's revision moves on when its content changes, and tiles are made or updated
 * from the item's data.
 */
#include "features/chat/transcript/chat_transcript_source.h"

#include "core/client/activity_summary.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/transcript_tiles.h"
#include "features/chat/transcript/compacted_tiles.h"

#include <QCoreApplication>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace kv {

namespace {

const QString kStepBudget = QStringLiteral("step-budget");

bool sameLive(const LiveMessage &a, const LiveMessage &b)
{
    return a.content == b.content && a.reasoning == b.reasoning && a.startedAt == b.startedAt
           && a.firstTokenAt == b.firstTokenAt;
}

bool sameCall(const ToolCallTileData &a, const ToolCallTileData &b)
{
    return a.call.id == b.call.id && a.call.name == b.call.name && a.call.arguments == b.call.arguments
           && a.result == b.result && a.streaming == b.streaming && a.dispatching == b.dispatching;
}

} // namespace

// Folds a later change into this one so that both can be applied at once. Indices below a reset
// keep their meaning, while those from it on are rebuilt anyway: changed {2, 7} merged with a
// reset from 5 leaves changed {2}. Of two resets the lower start wins.
void TranscriptChange::merge(const TranscriptChange &later)
{
    if (later.reset) {
        resetFrom = reset ? qMin(resetFrom, later.resetFrom) : later.resetFrom;
        reset = true;
    }
    for (int i : later.changed) {
        if (!changed.contains(i))
            changed << i;
    }
    if (reset)
        changed.removeIf([this](int i) { return i >= resetFrom; });
}

void TranscriptChange::applyTo(TranscriptView *view) const
{
    // Marked first: the reset lays out at once and takes them along.
    for (int i : changed) {
        if (!reset || i < resetFrom)
            view->itemChanged(i);
    }
    if (reset)
        view->reset(resetFrom);
}

// Takes a snapshot by value, so that setActivity can compare the previous one with the next. The
// active reply and the loading model stay unset when the state has no entry for this conversation.
ConversationActivity ConversationActivity::of(const ChatState &state, const QString &conversationId, bool busy)
{
    ConversationActivity a;
    a.streaming = state.isStreaming(conversationId);
    if (a.streaming)
        a.activeReply = state.streamingByConversation.value(conversationId);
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

std::optional<Message> ChatTranscriptSource::row(const QString &id) const
{
    const int i = m_rowIndex.value(id, -1);
    if (i < 0)
        return std::nullopt;
    return m_rows.at(i);
}

QStringList ChatTranscriptSource::keys() const
{
    QStringList out;
    for (const Item &item : m_items)
        out << item.key;
    return out;
}

std::optional<QList<ToolCall>> ChatTranscriptSource::callsOf(const Message &row)
{
    if (!row.toolCallsJson)
        return std::nullopt;
    // With exceptions turned off, broken JSON comes back as a discarded value instead of throwing.
    // The ordered type keeps the keys of a call in the order they were written.
    const auto parsed = nlohmann::ordered_json::parse(row.toolCallsJson->toStdString(), nullptr, false);
    // Only arrays are ever written; anything else reads as a reply without calls.
    if (parsed.is_discarded() || !parsed.is_array())
        return std::nullopt;
    QList<ToolCall> calls;
    for (const auto &element : parsed) {
        if (element.is_object())
            calls << ToolCall::fromJson(element);
    }
    // An empty array gives an empty list, not nullopt, so place still treats the row as a tool
    // reply and adds its gap.
    return calls;
}

namespace {

// Tests only that the JSON is present, not that it parses; a row with unreadable calls passes here
// and is then placed as an ordinary message.
bool asksTools(const Message &row) { return row.role == MessageRole::Assistant && row.toolCallsJson.has_value(); }

// A tool reply with no text and no reasoning gets no tile of its own once it has stopped
// streaming, unless it ended on the step budget.
bool showsReplyTile(const Message &row, bool stepBudget)
{
    return stepBudget || !row.content.isEmpty() || (row.reasoning && !row.reasoning->isEmpty())
           || row.status == MessageStatus::Streaming;
}

// The replaced row list is freed after the frame: a long chat's rows take a while to free.
void releaseLater(QList<Message> rows)
{
    // Only the last owner pays for freeing the rows, so a shared list is simply let go. Otherwise
    // the lambda's copy keeps them until the event loop runs the timer; without an application
    // they are freed on return.
    if (rows.isDetached() && QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), [rows] { Q_UNUSED(rows); });
}

} // namespace

// Holds just what decides which items a row produces. Growing text leaves the shape of a plain
// reply alone, but a tool reply without text that stops streaming loses its tile, which changes
// its shape and forces a regroup.
ChatTranscriptSource::Shape ChatTranscriptSource::shapeOf(const Message &row)
{
    Shape s;
    s.id = row.id;
    s.role = row.role;
    s.compacted = row.compacted;
    s.toolCallId = row.toolCallId;
    if (asksTools(row)) {
        s.toolCallsJson = row.toolCallsJson;
        s.stepBudget = row.error == kStepBudget;
        s.showsTile = showsReplyTile(row, s.stepBudget);
    }
    return s;
}

// Must test the same fields by the same rules as shapeOf. A difference between the two would
// either regroup at each flush or leave items standing that no longer fit their row.
bool ChatTranscriptSource::hasShape(const Message &row, const Shape &s)
{
    // shapeOf(row) == s without copying: this runs over every row at each flush.
    if (row.id != s.id || row.role != s.role || row.compacted != s.compacted || row.toolCallId != s.toolCallId)
        return false;
    if (!asksTools(row))
        return !s.toolCallsJson && !s.stepBudget && !s.showsTile;
    const bool stepBudget = row.error == kStepBudget;
    return row.toolCallsJson == s.toolCallsJson && stepBudget == s.stepBudget && showsReplyTile(row, stepBudget) == s.showsTile;
}

TranscriptChange ChatTranscriptSource::setMessages(const QList<Message> &rows)
{
    TranscriptChange change;
    // Rows keep their places up to the first whose shape changed; only from there on do items move.
    const qsizetype common = qMin(rows.size(), m_rows.size());
    // With old rows A B C and new rows A B D this stops at 2: A and B keep their items, and D is
    // placed in C's stead.
    qsizetype first = 0;
    while (first < common && hasShape(rows[first], m_shapes[size_t(first)]))
        ++first;
    // Rows before that point may have new contents (a flush, an edit).
    QStringList touched;
    // Compared before the list is replaced, since the old contents are gone afterwards.
    for (qsizetype i = 0; i < first; ++i) {
        if (!(rows[i] == m_rows.at(i)))
            touched << rows[i].id;
    }
    // A shorter list also comes this way, with nothing to place after the cut. If all shapes match
    // and the lengths are equal, swapping the list is enough.
    if (first < rows.size() || first < m_rows.size())
        regroupFrom(first, rows, change);
    else
        releaseLater(std::exchange(m_rows, rows));
    // Runs once the new rows are in m_rows, because refresh rebuilds an item from there.
    for (const QString &id : std::as_const(touched))
        refreshRow(id, change);
    if (change.reset)
        change.changed.removeIf([&change](int i) { return i >= change.resetFrom; });
    return change;
}

TranscriptChange ChatTranscriptSource::setAttachments(const QMap<QString, QList<Attachment>> &byMessage)
{
    TranscriptChange change;
    QSet<QString> ids;
    for (auto it = byMessage.begin(); it != byMessage.end(); ++it) {
        // A missing key reads as an empty list, so a new entry without attachments does not count
        // as a change.
        if (m_attachments.value(it.key()) != it.value())
            ids.insert(it.key());
    }
    // Messages whose entry vanished must drop the attachments they still show.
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
    // The new activity is stored before anything is refreshed, because the refresh methods read
    // m_activity; the copy is what remains to compare with.
    const ConversationActivity old = m_activity;
    m_activity = activity;
    // These values reach items all over the transcript, so this is the one case here that walks
    // the whole list.
    if (old.streaming != activity.streaming || old.busy != activity.busy || old.modelLoading != activity.modelLoading
        || old.summaryLocked != activity.summaryLocked)
        refreshFlags(change);
    // callFor shows a call as streaming only under the active reply, so both the reply that stops
    // and the one that starts need a refresh.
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
    // A row whose live entry ended goes back to showing its stored content alone.
    for (auto it = old.live.begin(); it != old.live.end(); ++it) {
        if (!activity.live.contains(it.key()) && m_rowIndex.contains(it.key()))
            refreshRow(it.key(), change);
    }
    if (old.runningTools != activity.runningTools) {
        QSet<QString> moved = old.runningTools;
        moved.unite(activity.runningTools);
        // Leaves only the calls that started or stopped: from {a, b} to {b, c}, the union less the
        // shared b is {a, c}. intersect alters its own set, hence the temporary copy.
        moved.subtract(QSet<QString>(old.runningTools).intersect(activity.runningTools));
        // Starts with the indices found above, so an item refreshed twice is listed once.
        QSet<int> seen(change.changed.begin(), change.changed.end());
        for (const QString &callId : std::as_const(moved)) {
            for (int i : m_callItems.value(callId)) {
                if (refresh(i) && !seen.contains(i)) {
                    seen.insert(i);
                    change.changed << i;
                }
            }
        }
    }
    return change;
}

TranscriptChange ChatTranscriptSource::setEffort(const std::optional<QString> &effort)
{
    TranscriptChange change;
    if (effort == m_effort)
        return change;
    m_effort = effort;
    refreshFlags(change);
    return change;
}

// Items enter the list only here, so that the tables learn of each one. The data must be set
// beforehand, because a call's id is read from it, and the item is moved from only after the
// tables have taken what they need.
int ChatTranscriptSource::add(Item item)
{
    const int index = int(m_items.size());
    item.revision = ++m_revisions;
    m_byKey.insert(item.key, index);
    m_itemsOfRow[item.rowId].append(index);
    // A call without an id stays out of this table, as neither an answer nor a running tool could
    // be matched to it.
    if (item.kind == Kind::Call && !item.call().call.id.isEmpty())
        m_callItems[item.call().call.id].append(index);
    m_items.push_back(std::move(item));
    return index;
}

std::optional<QString> ChatTranscriptSource::findLastReply() const
{
    for (auto it = m_rows.crbegin(); it != m_rows.crend(); ++it) {
        // Compacted replies are passed over, so a conversation whose replies are all compacted has
        // no last reply.
        if (it->role == MessageRole::Assistant && !it->compacted)
            return it->id;
    }
    return std::nullopt;
}

int ChatTranscriptSource::answerOf(const QString &callId) const
{
    if (callId.isEmpty())
        return -1;
    const auto it = m_toolRowsOfCall.constFind(callId);
    // Row indices are appended in ascending order, so the last one is the newest answer.
    return it == m_toolRowsOfCall.constEnd() || it->isEmpty() ? -1 : it->last();
}

// Rebuilds everything from row `first` on and leaves earlier items at their indices. The steps
// depend on their order: the tables are cleared from the old rows, the new rows are indexed, items
// are placed, and only then are items before the cut checked for effects of the new rows.
void ChatTranscriptSource::regroupFrom(qsizetype first, const QList<Message> &rows, TranscriptChange &change)
{
    // The start of a row is the number of items placed before it. When `first` lies past the old
    // rows nothing is cut, and new items go on the end.
    const int cut = first < m_rows.size() ? m_itemStart[size_t(first)] : int(m_items.size());
    QSet<QString> answered; // calls whose answering tool row may have changed

    // Forget the rows from `first` on and the items they placed.
    for (qsizetype r = first; r < m_rows.size(); ++r) {
        const Message &row = m_rows.at(r);
        m_rowIndex.remove(row.id);
        m_itemsOfRow.remove(row.id);
        if (row.role == MessageRole::Tool && row.toolCallId) {
            auto it = m_toolRowsOfCall.find(*row.toolCallId);
            if (it != m_toolRowsOfCall.end()) {
                // The indices ascend, so popping from the back removes just the forgotten rows. An
                // earlier answer to the same call then counts again.
                while (!it->isEmpty() && it->last() >= first)
                    it->removeLast();
                if (it->isEmpty())
                    m_toolRowsOfCall.erase(it);
            }
            answered.insert(*row.toolCallId);
        }
    }
    QHash<QString, Item> removed;
    for (int i = int(m_items.size()) - 1; i >= cut; --i) {
        Item &item = m_items[size_t(i)];
        // The key is removed only if it still points at this item, so an entry that has passed to
        // another position survives.
        if (m_byKey.value(item.key, -1) == i)
            m_byKey.remove(item.key);
        if (item.kind == Kind::Call && !item.call().call.id.isEmpty()) {
            auto it = m_callItems.find(item.call().call.id);
            if (it != m_callItems.end()) {
                it->removeAll(i);
                if (it->isEmpty())
                    m_callItems.erase(it);
            }
        }
        // Copied first, because the item that holds the key is moved from in the next statement.
        const QString key = item.key;
        removed.insert(key, std::move(item));
    }
    m_items.erase(m_items.begin() + cut, m_items.end());
    m_itemStart.resize(size_t(first));

    // The loops above needed the old rows; from here on m_rows holds the new ones.
    releaseLater(std::exchange(m_rows, rows));
    m_shapes.resize(size_t(first));
    // All new rows are indexed before any item is placed: a call looks up its answer in a tool row
    // that comes after it, and would otherwise be placed without a result.
    for (qsizetype r = first; r < m_rows.size(); ++r) {
        const Message &row = m_rows.at(r);
        m_shapes.push_back(shapeOf(row));
        m_rowIndex.insert(row.id, int(r));
        // A later tool row with the same call id replaces an earlier one.
        if (row.role == MessageRole::Tool && row.toolCallId) {
            m_toolRowsOfCall[*row.toolCallId].append(int(r));
            answered.insert(*row.toolCallId);
        }
    }
    const std::optional<QString> lastReply = m_lastReply;
    // Set before placing, since messageFor compares each row with it.
    m_lastReply = findLastReply();

    // A run of compacted rows left open before `first` goes on with the rows after it.
    std::optional<int> openGroup;
    QList<Message> groupBefore;
    // A compacted row leaves its group as the last item, so the open group sits just before the
    // cut.
    if (first > 0 && m_shapes[size_t(first - 1)].compacted) {
        openGroup = cut - 1;
        Item &group = m_items[size_t(*openGroup)];
        groupBefore = group.group();
        const qsizetype start = m_rowIndex.value(group.rowId);
        // Taken afresh from the new rows, which also drops members from `first` on. A group over
        // rows 2 to 6 with `first` at 5 keeps 2, 3 and 4, and place appends whatever follows.
        group.group() = m_rows.mid(start, first - start);
    }
    for (qsizetype r = first; r < m_rows.size(); ++r) {
        // Recorded before placing, also for rows that add nothing. A user row, a reply with text
        // and two calls, and two tool rows start at 0, 1, 5 and 5, as the reply makes four items
        // with its gap.
        m_itemStart.push_back(int(m_items.size()));
        place(r, openGroup);
    }

    // New items that look as before keep their revisions, so cached heights stay good.
    for (int i = cut; i < int(m_items.size()); ++i) {
        Item &item = m_items[size_t(i)];
        // Matched by key and not by position, as an inserted row moves the items after it without
        // altering them.
        const auto o = removed.constFind(item.key);
        if (o == removed.constEnd())
            continue;
        const Item &before = *o;
        bool same = before.kind == item.kind;
        if (same) {
            switch (item.kind) {
            case Kind::Message: same = before.message() == item.message(); break;
            case Kind::Call: same = sameCall(before.call(), item.call()); break;
            case Kind::Group: same = before.group() == item.group(); break;
            case Kind::Summary: same = before.summary() == item.summary() && before.locked == item.locked; break;
            case Kind::Gap: break;
            }
        }
        if (same)
            item.revision = before.revision;
    }

    // Items before the cut that the new rows reach: the run they extend, calls they answer and
    // the reply that stops or starts being the last one.
    change.reset = true;
    change.resetFrom = cut;
    // groupBefore is filled only when a group was open at the cut, so an unrelated group is not
    // marked.
    if (cut > 0 && m_items[size_t(cut - 1)].kind == Kind::Group && !groupBefore.isEmpty()
        && m_items[size_t(cut - 1)].group() != groupBefore) {
        m_items[size_t(cut - 1)].revision = ++m_revisions;
        change.changed << cut - 1;
    }
    for (const QString &callId : std::as_const(answered)) {
        for (int i : m_callItems.value(callId)) {
            // Items from the cut on were just built with the new answers and are covered by the
            // reset.
            if (i < cut)
                refreshItem(i, change);
        }
    }
    if (lastReply != m_lastReply) {
        for (const auto &id : {lastReply, m_lastReply}) {
            if (!id)
                continue;
            for (int i : m_itemsOfRow.value(*id)) {
                if (i < cut)
                    refreshItem(i, change);
            }
        }
    }
}

// openGroup carries the index of the group being filled from one row to the next. Compaction is
// tested before the role, so compacted tool rows and summaries join the group as well.
void ChatTranscriptSource::place(qsizetype rowIndex, std::optional<int> &openGroup)
{
    const Message &row = m_rows.at(rowIndex);
    if (row.compacted) {
        if (openGroup) {
            // Every member finds the group through its own id.
            m_items[size_t(*openGroup)].group() << row;
            m_itemsOfRow[row.id].append(*openGroup);
            return;
        }
        Item item;
        item.kind = Kind::Group;
        item.key = QStringLiteral("group-") + row.id;
        item.rowId = row.id;
        item.data = QList<Message>{row};
        openGroup = add(std::move(item));
        return;
    }
    // Any row that is not compacted ends the run, even a tool row that shows nothing, so compacted
    // rows after it open a new group.
    openGroup.reset();
    if (row.role == MessageRole::Summary) {
        Item item;
        item.kind = Kind::Summary;
        item.key = row.id;
        item.rowId = row.id;
        item.data = row;
        item.locked = m_activity.summaryLocked;
        add(std::move(item));
        return;
    }
    if (row.role == MessageRole::Tool)
        return; // shown by the call it answers, or not at all
    const auto calls = row.role == MessageRole::Assistant ? callsOf(row) : std::nullopt;
    const Shape &shape = m_shapes[size_t(rowIndex)];
    // Covers rows of other roles and replies whose calls are absent or unreadable.
    if (!calls) {
        Item item;
        item.kind = Kind::Message;
        item.key = row.id;
        item.rowId = row.id;
        item.data = messageFor(row, false);
        add(std::move(item));
        return;
    }
    // A reply that asked for tools: its text (when there is any), then its calls. A reply cut
    // off by the step budget keeps its footer, and its calls read "not run".
    if (shape.showsTile) {
        Item item;
        item.kind = Kind::Message;
        item.key = row.id;
        item.rowId = row.id;
        item.data = messageFor(row, !shape.stepBudget);
        add(std::move(item));
    }
    for (const ToolCall &call : *calls) {
        Item item;
        item.kind = Kind::Call;
        // The row id keeps calls apart when two replies use the same call id.
        item.key = row.id + QLatin1Char('-') + call.id;
        item.rowId = row.id;
        if (m_byKey.contains(item.key))
            continue; // a call id given twice: the first one stands
        item.data = callFor(row.id, shape.stepBudget, call);
        add(std::move(item));
    }
    // The gap closes each tool reply, even one that placed no text and no calls.
    Item gap;
    gap.kind = Kind::Gap;
    gap.key = row.id + QStringLiteral("-~gap");
    gap.rowId = row.id;
    add(std::move(gap));
}

// Combines the stored row with attachments, live text and activity. refresh compares the whole
// result with what an item holds, so whatever a tile shows has to be filled in here.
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
    // Text inside a tool run is never marked as the last reply, even when its row is the newest
    // one.
    d.lastReply = !inToolRun && m_lastReply == row.id;
    d.streaming = m_activity.streaming;
    d.inToolRun = inToolRun;
    d.busy = m_activity.busy;
    d.readOnly = m_actions.readOnly;
    const bool streamingRow = row.status == MessageStatus::Streaming;
    if (streamingRow)
        d.modelLoading = m_activity.modelLoading;
    if (!d.isUser())
        d.effort = m_effort;
    // The summary stands in only while a streaming reply has no text to show; once text arrives
    // the field stays empty.
    if (streamingRow && !d.isUser() && d.shownText().isEmpty())
        d.activity = activitySummary(d.shownReasoning());
    return d;
}

ToolCallTileData ChatTranscriptSource::callFor(const QString &rowId, bool stepBudget, const ToolCall &call) const
{
    ToolCallTileData d;
    d.call = call;
    const int toolRow = answerOf(call.id);
    // Without an answering row the result stays unset.
    if (toolRow >= 0)
        d.result = m_rows.at(toolRow);
    // Running only while the reply that asked for it is the one being produced: an older
    // unanswered call stays "not run" when a later reply streams, and calls asked for after the
    // step budget never run at all.
    d.streaming = !stepBudget && m_activity.activeReply == rowId;
    d.dispatching = !m_actions.readOnly && m_activity.runningTools.contains(call.id);
    return d;
}

// Rebuilds one item from its row and the current state, and gives it a new revision only if
// something differs. It returns false for an unchanged item or one whose row is gone.
bool ChatTranscriptSource::refresh(int index)
{
    Item &item = m_items[size_t(index)];
    const int r = m_rowIndex.value(item.rowId, -1);
    if (r < 0)
        return false;
    const Message &row = m_rows.at(r);
    bool changed = false;
    switch (item.kind) {
    case Kind::Message: {
        // Whether the text belongs to a tool run is kept from placing: it follows from the row's
        // shape, and a new shape goes through regroupFrom.
        MessageTileData d = messageFor(row, item.message().inToolRun);
        changed = !(d == item.message());
        if (changed)
            item.message() = std::move(d);
        break;
    }
    case Kind::Call: {
        // The call is taken from the item, which saves parsing the row's JSON again.
        ToolCallTileData d = callFor(row.id, m_shapes[size_t(r)].stepBudget, item.call().call);
        changed = !sameCall(d, item.call());
        if (changed)
            item.call() = std::move(d);
        break;
    }
    case Kind::Group: {
        QList<Message> group;
        group.reserve(item.group().size());
        // Members are found by id, which relies on regroupFrom having dropped those that left the
        // row list.
        for (const Message &m : std::as_const(item.group()))
            group << m_rows.at(m_rowIndex.value(m.id));
        changed = group != item.group();
        if (changed)
            item.group() = std::move(group);
        break;
    }
    case Kind::Summary: {
        // Compared before the two assignments below overwrite the old values.
        changed = !(row == item.summary()) || item.locked != m_activity.summaryLocked;
        item.summary() = row;
        item.locked = m_activity.summaryLocked;
        break;
    }
    case Kind::Gap:
        break;
    }
    if (changed)
        item.revision = ++m_revisions;
    return changed;
}

// Writes the same values under the same conditions as messageFor: the loading model only on
// streaming rows, the effort only on rows not from the user. If the two drift apart, the next
// refresh of a row undoes what was set here.
void ChatTranscriptSource::refreshFlags(TranscriptChange &change)
{
    // Set in place: nothing else of an item depends on them, and a long chat has thousands.
    for (int i = 0; i < int(m_items.size()); ++i) {
        Item &item = m_items[size_t(i)];
        bool changed = false;
        if (item.kind == Kind::Message) {
            MessageTileData &d = item.message();
            const std::optional<QString> loading =
                d.status == MessageStatus::Streaming ? m_activity.modelLoading : std::nullopt;
            const std::optional<QString> effort = d.isUser() ? std::nullopt : m_effort;
            changed = d.streaming != m_activity.streaming || d.busy != m_activity.busy || d.modelLoading != loading
                      || d.effort != effort;
            d.streaming = m_activity.streaming;
            d.busy = m_activity.busy;
            d.modelLoading = loading;
            d.effort = effort;
        } else if (item.kind == Kind::Summary) {
            changed = item.locked != m_activity.summaryLocked;
            item.locked = m_activity.summaryLocked;
        }
        if (changed) {
            item.revision = ++m_revisions;
            change.changed << i;
        }
    }
}

void ChatTranscriptSource::refreshItem(int index, TranscriptChange &change)
{
    if (refresh(index) && !change.changed.contains(index))
        change.changed << index;
}

void ChatTranscriptSource::refreshRow(const QString &rowId, TranscriptChange &change)
{
    QList<int> indices = m_itemsOfRow.value(rowId);
    // A tool row shows in the tiles of the call it answers.
    const int r = m_rowIndex.value(rowId, -1);
    // A tool row that a later one has replaced is shown by no call, so its changes refresh nothing
    // there.
    if (r >= 0 && m_rows.at(r).toolCallId && answerOf(*m_rows.at(r).toolCallId) == r)
        indices << m_callItems.value(*m_rows.at(r).toolCallId);
    for (int i : std::as_const(indices))
        refreshItem(i, change);
}

void ChatTranscriptSource::setColors(ChatColors colors)
{
    m_colors = std::move(colors);
    // Existing tiles carry the older number, so updateTile turns them down; the items and their
    // revisions are untouched.
    ++m_colorGeneration;
}

TranscriptTile *ChatTranscriptSource::createTile(int index, QVariantMap *state, QWidget *parent)
{
    TranscriptTile *tile = makeTile(index, state, parent);
    if (tile)
        tile->setProperty("kvColorGeneration", m_colorGeneration);
    return tile;
}

TranscriptTile *ChatTranscriptSource::makeTile(int index, QVariantMap *state, QWidget *parent)
{
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message:
        return new MessageTile(item.message(), state, m_colors, m_actions.message, parent);
    case Kind::Call:
        return new ColumnTile(new ToolCallTile(item.call(), m_actions.call, state), parent);
    case Kind::Gap:
        return new GapTile(kGapHeight, parent);
    case Kind::Group:
        return makeGroupTile(item.group(), state, parent);
    case Kind::Summary:
        // Read-only transcripts hand over no undo action.
        return makeSummaryTile(item.summary(), item.locked, m_actions.readOnly ? nullptr : m_actions.undoCompaction,
                               state, parent);
    }
    return nullptr;
}

// Puts an item's current data into an existing tile. False means the tile does not suit the item,
// by its colours or its type, and has been given nothing new.
bool ChatTranscriptSource::updateTile(TranscriptTile *tile, int index)
{
    if (tile->property("kvColorGeneration").toInt() != m_colorGeneration)
        return false; // made with another theme's colours
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message:
        if (auto *t = qobject_cast<MessageTile *>(tile)) {
            t->setData(item.message());
            return true;
        }
        return false;
    case Kind::Call:
        // makeTile wraps the call tile in a column, so it has to be unwrapped before it can take
        // data.
        if (auto *column = qobject_cast<ColumnTile *>(tile)) {
            if (auto *t = qobject_cast<ToolCallTile *>(column->inner())) {
                t->setData(item.call());
                return true;
            }
        }
        return false;
    case Kind::Gap:
        // A gap has no data, so being the right type is enough.
        return qobject_cast<GapTile *>(tile) != nullptr;
    case Kind::Group:
        return updateGroupTile(tile, item.group());
    case Kind::Summary:
        return updateSummaryTile(tile, item.summary(), item.locked);
    }
    return false;
}

// A rough figure from the text length, found without building a tile. At width 900 the column is
// 820 and a line holds 117 characters; 500 characters with two line breaks make 4 + 2 + 1 = 7
// lines, so 154, plus 70 for a reply outside a tool run: 224.
int ChatTranscriptSource::estimateHeight(int index, int width) const
{
    const Item &item = m_items[size_t(index)];
    switch (item.kind) {
    case Kind::Message: {
        const MessageTileData &m = item.message();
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
