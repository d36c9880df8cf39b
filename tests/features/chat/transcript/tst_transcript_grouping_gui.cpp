// A chat's rows change step by step. After each step the transcript's items, placed again only
// from the first row whose place changed, must be exactly those a fresh source makes from the
// same rows; the change handed to the view must name every earlier item whose look moved; and a
// view fed only those changes must show every item as it now is, at its place.
#include "ui/chat_colors.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/tool_call_tile.h"
#include "features/chat/transcript/transcript_tiles.h"
#include "features/chat/transcript/transcript_view.h"
#include "ui/theme.h"

#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <functional>

using namespace kv;
using Kind = ChatTranscriptSource::Kind;

namespace {

// Drives one long-lived ChatTranscriptSource and one TranscriptView through scripted edits to a
// small chat model. Chat holds the rows and engine state, a Step edits it in place, and each data
// row is a list of steps that build on one another. Every step runs the same cycle: snapshot the
// old state, edit the chat, feed the source, compare it with a newly built one, check the reported
// change, then apply that change to the view and measure its tiles. The first failed check ends
// the data row, so later steps may assume the earlier ones held.
const QDateTime kT0(QDate(2025, 3, 4), QTime(9, 30));

// A chat at one moment: its rows in order and the engine's state for it.
struct Chat {
    QList<Message> rows;
    ConversationActivity activity;
    std::optional<QString> effort;
    // Counts every row ever added and is not lowered when rows are deleted, so a generated id is
    // not handed out twice within one chat.
    int next = 0;

    // The returned reference points into rows, so it is good only until the next call that adds,
    // moves or removes a row. A given id replaces the generated one, but the counter still
    // advances.
    Message &add(MessageRole role, const QString &id = {})
    {
        Message m;
        m.id = id.isEmpty() ? wordOf(role).left(1) + QString::number(next) : id;
        m.conversationId = QStringLiteral("c");
        m.seq = next++;
        m.role = role;
        m.content = QStringLiteral("Text of %1, long enough to wrap at least once in the reading column of the transcript.").arg(m.id);
        m.status = MessageStatus::Complete;
        // Times follow seq, not the clock, so runs are repeatable: the row with seq 5 is stamped
        // five seconds after kT0.
        m.createdAt = kT0.addSecs(m.seq);
        m.updatedAt = m.createdAt;
        rows << m;
        return rows.last();
    }
    void user() { add(MessageRole::User); }
    // Each id in calls becomes one tool call with the same name and arguments, so calls of one
    // reply differ only by id. With no ids toolCallsJson is left untouched.
    Message &reply(const QStringList &calls = {})
    {
        Message &m = add(MessageRole::Assistant);
        if (!calls.isEmpty()) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString &id : calls)
                list.push_back({{"id", id.toStdString()}, {"type", "function"},
                                {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a.py\"}"}}}});
            m.toolCallsJson = QString::fromStdString(list.dump());
        }
        return m;
    }
    void result(const QString &callId)
    {
        Message &m = add(MessageRole::Tool);
        m.toolCallId = callId;
        m.name = QStringLiteral("read_file");
    }
    // The summary is appended and then moved to index at, pushing the rows from there on down by
    // one. It keeps the newest seq and time, so list position and seq no longer agree after this.
    void summary(qsizetype at)
    {
        add(MessageRole::Summary);
        rows.move(rows.size() - 1, at);
    }
    // Returns an index that is sure to be valid: an unknown id aborts the whole run through
    // qFatal, so a mistyped id in a step can't pass unnoticed.
    [[nodiscard]] qsizetype find(const QString &id) const
    {
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (rows[i].id == id)
                return i;
        qFatal("no row %s", qPrintable(id));
    }
    Message &row(const QString &id) { return rows[find(id)]; }
    void remove(const QString &id) { rows.removeAt(find(id)); }
    // Works on the half-open range [from, to), so compact(0, 5) marks rows 0 to 4. Passing false
    // for on clears the mark again, and rows that never had it are unaffected.
    void compact(qsizetype from, qsizetype to, bool on = true)
    {
        for (qsizetype i = from; i < to; ++i)
            rows[i].compacted = on;
    }
    [[nodiscard]] QString last() const { return rows.last().id; }
    void streams(const QString &id)
    {
        activity.streaming = activity.busy = true;
        activity.activeReply = id;
    }
    // Clears what belongs to a running turn. modelLoading and summaryLocked are left alone, so a
    // step that set them has to reset them itself.
    void ends()
    {
        activity.streaming = activity.busy = false;
        activity.activeReply.reset();
        activity.live.clear();
        activity.runningTools.clear();
    }
};

// One edit and its label. The label is printed when a check fails, and apply changes the chat left
// by the step before, so the order of steps matters.
struct Step {
    const char *what;
    std::function<void(Chat &)> apply;
};
using Steps = QList<Step>;

bool sameCall(const ToolCallTileData &a, const ToolCallTileData &b)
{
    return a.call.id == b.call.id && a.call.name == b.call.name && a.call.arguments == b.call.arguments
           && a.result == b.result && a.streaming == b.streaming && a.dispatching == b.dispatching;
}

// Whether two items show the same thing (revisions aside).
bool sameLook(const ChatTranscriptSource &a, int i, const ChatTranscriptSource &b, int j)
{
    if (a.kind(i) != b.kind(j) || a.key(i) != b.key(j))
        return false;
    switch (a.kind(i)) {
    case Kind::Message: return a.messageData(i) == b.messageData(j);
    case Kind::Call: return sameCall(a.callData(i), b.callData(j));
    case Kind::Group: return a.groupRows(i) == b.groupRows(j);
    case Kind::Summary: return a.summaryRow(i) == b.summaryRow(j) && a.summaryLocked(i) == b.summaryLocked(j);
    // A gap has no data to compare beyond its kind and key, which already matched.
    case Kind::Gap: return true;
    }
    return false;
}

// What the view was told before a step: each item's key, revision and look (kept in a copy).
struct Before {
    ChatTranscriptSource copy{ChatColors::forDark(), {}};
    QStringList keys;
    QList<quint64> revisions;
};

} // namespace

// Lets a whole list of steps be stored as a test data column. The macro specialises a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Steps)

class TstTranscriptGroupingGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before any data row, and sets the dark theme to go with the dark ChatColors given
    // to every source here.
    void initTestCase() { applyKvTheme(kvThemeData(Brightness::Dark)); }

    // Qt Test calls this first because of the _data suffix, then runs the test of the same name
    // once for each row added here.
    void stepsGiveTheItemsOfAFreshBuild_data()
    {
        QTest::addColumn<Steps>("steps");
        // The inner lambda copies turns, as it is called long after talk has returned. talk(2)
        // adds four rows: user, reply, user, reply.
        const auto talk = [](int turns) {
            return [turns](Chat &c) {
                for (int i = 0; i < turns; ++i) {
                    c.user();
                    c.reply();
                }
            };
        };
        QTest::newRow("a chat grows at its end") << Steps{
            {"opened", talk(3)},
            {"user row", [](Chat &c) { c.user(); }},
            {"reply row starts streaming", [](Chat &c) {
                 Message &m = c.reply();
                 m.content.clear();
                 m.status = MessageStatus::Streaming;
                 c.streams(m.id);
             }},
            {"a streamed piece", [](Chat &c) { c.activity.live.insert(c.last(), LiveMessage{QStringLiteral("Hel"), {}, kT0, {}}); }},
            {"a flush", [](Chat &c) { c.rows.last().content = QStringLiteral("Hello"); }},
            {"the reply asks for two tools", [](Chat &c) {
                 Message &m = c.rows.last();
                 m.content.clear();
                 m.status = MessageStatus::Complete;
                 m.toolCallsJson = QStringLiteral("[{\"id\":\"c1\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{}\"}},"
                                                  "{\"id\":\"c2\",\"function\":{\"name\":\"list_dir\",\"arguments\":\"{}\"}}]");
                 c.activity.live.clear();
                 c.activity.runningTools = {QStringLiteral("c1")};
             }},
            {"first result", [](Chat &c) {
                 c.result(QStringLiteral("c1"));
                 c.activity.runningTools = {QStringLiteral("c2")};
             }},
            {"second result", [](Chat &c) {
                 c.result(QStringLiteral("c2"));
                 c.activity.runningTools.clear();
             }},
            {"the next reply streams", [](Chat &c) {
                 Message &m = c.reply();
                 m.status = MessageStatus::Streaming;
                 c.streams(m.id);
             }},
            {"it completes", [](Chat &c) {
                 c.rows.last().status = MessageStatus::Complete;
                 c.ends();
             }},
        };
        // Results are appended at the end while the calls they answer sit in row 1, with a later
        // user row and reply between. A change at the end can therefore alter an item far above
        // it, which the source must place again or name.
        QTest::newRow("results for earlier calls") << Steps{
            {"opened", [](Chat &c) {
                 c.user();
                 c.reply({QStringLiteral("c1"), QStringLiteral("c2")});
                 c.user();
                 c.reply();
             }},
            {"a result for an earlier call", [](Chat &c) { c.result(QStringLiteral("c1")); }},
            {"a second result replaces it", [](Chat &c) {
                 c.result(QStringLiteral("c1"));
                 c.rows.last().content = QStringLiteral("newer");
             }},
            {"the second result is deleted", [](Chat &c) { c.rows.removeLast(); }},
            {"a result no call asked for", [](Chat &c) { c.result(QStringLiteral("c9")); }},
            {"a later reply repeats a call id", [](Chat &c) {
                 // From here c2 is asked for by two replies, row 1 and this one, and the result
                 // added next carries that shared id.
                 c.reply({QStringLiteral("c2"), QStringLiteral("c3")});
                 c.result(QStringLiteral("c2"));
             }},
            {"a reply cut by the step budget", [](Chat &c) {
                 c.user();
                 c.reply({QStringLiteral("c4")}).error = QStringLiteral("step-budget");
             }},
        };
        // Index trace: seven rows at first, rows 0 to 4 compacted, summary put at 5, which makes
        // eight. Two turns make twelve, and the last three, 9 to 11, are compacted with no summary
        // after them. The extra user row becomes 12, and sum2 lands at 13 once the compacted
        // summary there has been deleted.
        QTest::newRow("compaction and undo") << Steps{
            {"opened", [](Chat &c) {
                 c.user();
                 c.reply();
                 c.user();
                 c.reply({QStringLiteral("c1")});
                 c.result(QStringLiteral("c1"));
                 c.user();
                 c.reply();
             }},
            {"older rows compacted, summary after them", [](Chat &c) {
                 c.compact(0, 5);
                 c.summary(5);
             }},
            {"the chat grows", talk(2)},
            {"the end compacted too, run left open", [](Chat &c) { c.compact(c.rows.size() - 3, c.rows.size()); }},
            {"a compacted row extends the open run", [](Chat &c) { c.add(MessageRole::User).compacted = true; }},
            {"a compacted summary joins the run", [](Chat &c) { c.add(MessageRole::Summary).compacted = true; }},
            {"the run's last row deleted", [](Chat &c) { c.rows.removeLast(); }},
            {"the run's last row leaves it", [](Chat &c) { c.compact(c.rows.size() - 1, c.rows.size(), false); }},
            {"and compacted again", [](Chat &c) { c.compact(c.rows.size() - 1, c.rows.size()); }},
            {"the second summary closes the run", [](Chat &c) { c.add(MessageRole::Summary, QStringLiteral("sum2")); }},
            {"a member of the first run changes", [](Chat &c) { c.rows[1].content = QStringLiteral("edited"); }},
            {"the second compaction undone", [](Chat &c) {
                 // sum2 has to go first, so that rows.size() is 13 and the range covers rows 6 to
                 // 12. Row 5, the first summary, stays out of it.
                 c.remove(QStringLiteral("sum2"));
                 c.compact(6, c.rows.size(), false);
             }},
            {"the first compaction undone", [](Chat &c) {
                 // Removing the summary at 5 shifts only the rows after it, so the first run is
                 // still rows 0 to 4.
                 c.rows.removeAt(5);
                 c.compact(0, 5, false);
             }},
        };
        QTest::newRow("deletions and moves") << Steps{
            {"opened", [](Chat &c) {
                 c.user();
                 c.reply({QStringLiteral("c1")});
                 c.result(QStringLiteral("c1"));
                 c.user();
                 c.reply();
                 c.user();
                 c.reply();
             }},
            {"a middle row deleted", [](Chat &c) { c.rows.removeAt(3); }},
            {"the last reply deleted", [](Chat &c) { c.rows.removeLast(); }},
            {"two rows swap places", [](Chat &c) { c.rows.swapItemsAt(0, c.rows.size() - 1); }},
            {"the first row deleted", [](Chat &c) { c.rows.removeFirst(); }},
            {"everything deleted", [](Chat &c) { c.rows.clear(); }},
            {"rows again", talk(2)},
        };
        QTest::newRow("flags with new rows") << Steps{
            {"opened", [](Chat &c) {
                 c.add(MessageRole::Summary);
                 c.user();
                 c.reply({QStringLiteral("c1")});
             }},
            {"an effort, and a user row", [](Chat &c) {
                 c.effort = QStringLiteral("high");
                 c.user();
             }},
            {"busy, loading the model, and a streaming reply", [](Chat &c) {
                 c.activity.busy = true;
                 c.activity.modelLoading = QStringLiteral("qwen");
                 c.reply().status = MessageStatus::Streaming;
             }},
            {"streaming locks the summary", [](Chat &c) {
                 c.activity.modelLoading.reset();
                 c.activity.summaryLocked = true;
                 c.streams(c.last());
             }},
            {"all quiet", [](Chat &c) {
                 c.ends();
                 c.activity.summaryLocked = false;
                 c.effort.reset();
                 c.rows.last().status = MessageStatus::Complete;
             }},
        };
    }

    void stepsGiveTheItemsOfAFreshBuild()
    {
        QFETCH(Steps, steps);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = new TranscriptView(&window);
        layout->addWidget(view);
        window.resize(900, 700);
        window.show();
        ChatTranscriptSource source(ChatColors::forDark(), {});
        view->setSource(&source);
        Chat chat;
        for (const Step &step : steps) {
            // Taken before the edit, from the state the source was last given. On the first step
            // the chat is still empty, so there are no old items to compare.
            Before before;
            before.copy.setEffort(chat.effort);
            before.copy.setActivity(chat.activity);
            (void)before.copy.setMessages(chat.rows);
            for (int i = 0; i < source.count(); ++i) {
                before.keys << source.key(i);
                before.revisions << source.revision(i);
            }

            step.apply(chat);
            // As the chat screen does: the rows, then the engine's state, as one change.
            TranscriptChange change = source.setMessages(chat.rows);
            // The three changes are merged into one, and nothing is checked until all are in:
            // between the calls the source holds new rows beside old engine state, which matches
            // no fresh build.
            change.merge(source.setActivity(chat.activity));
            change.merge(source.setEffort(chat.effort));

            ChatTranscriptSource fresh(ChatColors::forDark(), {});
            fresh.setEffort(chat.effort);
            fresh.setActivity(chat.activity);
            (void)fresh.setMessages(chat.rows);
            // Equal key lists also mean equal counts, so index i is valid in both sources in the
            // loop below.
            QCOMPARE(source.keys(), fresh.keys());
            for (int i = 0; i < source.count(); ++i)
                QVERIFY2(sameLook(source, i, fresh, i), qPrintable(QStringLiteral("%1: %2").arg(step.what, source.key(i))));

            // Before the reset point items kept their places; any whose look moved was named.
            const int from = change.reset ? change.resetFrom : source.count();
            // Guards the reads of before.keys and before.revisions below, which are indexed up to
            // from.
            QVERIFY2(from <= before.keys.size(), step.what);
            if (!change.reset)
                QCOMPARE(source.count(), before.keys.size());
            for (int i = 0; i < from; ++i) {
                QCOMPARE(source.key(i), before.keys[i]);
                if (!sameLook(source, i, before.copy, i)) {
                    // Checked one way only: a changed item that is not named fails, while naming
                    // an item that looks the same is allowed.
                    QVERIFY2(change.changed.contains(i), qPrintable(QStringLiteral("%1: %2").arg(step.what, source.key(i))));
                    QVERIFY(source.revision(i) > before.revisions[i]);
                }
            }
            // After it, an item under an old key that looks otherwise has a new revision, so no
            // height measured for its old look is taken for it.
            for (int i = from; i < source.count(); ++i) {
                // Old items are found by key, as they may have moved; a negative result means the
                // key is new. The index comes from the copy but is used on revisions taken from
                // the live source, which works because the step before proved that the source has
                // the same keys in the same order as a fresh build.
                const int o = before.copy.indexOf(source.key(i));
                if (o >= 0 && !sameLook(source, i, before.copy, o))
                    QVERIFY2(source.revision(i) != before.revisions[o], qPrintable(QStringLiteral("%1: %2").arg(step.what, source.key(i))));
            }

            // The view, told only this change, shows each realised item as it is now, in its place.
            change.applyTo(view);
            // Layout has to be brought up to date before any position is read, and the scroll
            // value is read after it because layout can move it.
            view->flushLayout();
            const int scroll = view->verticalScrollBar()->value();
            int realised = 0;
            for (int i = 0; i < source.count(); ++i) {
                // Items without a tile are skipped here, which is why realised is counted and
                // checked after the loop.
                TranscriptTile *tile = view->tileAt(i);
                if (!tile)
                    continue;
                ++realised;
                const QString where = QStringLiteral("%1: %2").arg(step.what, source.key(i));
                QVERIFY2(tile->property("kvKey").toString() == source.key(i), qPrintable(where));
                // itemTop is measured from the top of the content and y from the top of the
                // visible area. An item at 1000 with the view scrolled to 400 must have its tile
                // at 600.
                QVERIFY2(tile->y() == view->itemTop(i) - scroll, qPrintable(where));
                // Items follow one another with no space between, so an item ends where the next
                // begins: tops of 100 and 160 mean a height of 60. The last item ends kEdge above
                // the end of the content.
                const int bottom = i + 1 < source.count() ? view->itemTop(i + 1) : view->contentHeight() - TranscriptView::kEdge;
                QVERIFY2(tile->height() == bottom - view->itemTop(i), qPrintable(where));
                if (source.kind(i) == Kind::Message) {
                    // A tile of the wrong class gives a null pointer, and testing t first turns
                    // that into a failed check instead of a crash.
                    auto *t = qobject_cast<MessageTile *>(tile);
                    QVERIFY2(t && t->data() == source.messageData(i), qPrintable(where));
                } else if (source.kind(i) == Kind::Call) {
                    // A call's tile sits inside a ColumnTile, so it is reached through inner().
                    // Groups, summaries and gaps are checked by key and geometry alone.
                    auto *column = qobject_cast<ColumnTile *>(tile);
                    auto *t = column ? qobject_cast<ToolCallTile *>(column->inner()) : nullptr;
                    QVERIFY2(t && sameCall(t->data(), source.callData(i)), qPrintable(where));
                }
            }
            // Keeps the tile checks from passing with nothing checked: a chat that has items must
            // show at least one tile.
            QCOMPARE(realised > 0, source.count() > 0);
        }
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included at the end,
// after the class is complete.
QTEST_MAIN(TstTranscriptGroupingGui)
#include "tst_transcript_grouping_gui.moc"
