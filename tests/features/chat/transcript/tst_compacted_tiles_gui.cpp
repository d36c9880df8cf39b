/*
 * Drives the two tiles that stand for compacted messages in a chat transcript, the foldable group
 * of originals and the summary, through simulated mouse clicks, and checks their texts, geometry,
 * selection and undo. A test measures a tile with heightAtWidth, gives it that size, and then
 * reads its rectangles or clicks inside them, because the click points come from the laid-out
 * rectangles. Fold flags live in a QVariantMap outside the tile, which lets a view throw tiles
 * away and make them again. The undo test works on real rows in a temporary database that is
 * opened once for the whole run. The theme is global state, set at the start and put back after
 * the screenshots.
 */
#include "data/app_database.h"
#include "fake_clock.h"
#include "features/chat/transcript/transcript_view.h"
#include "features/chat/transcript/compacted_tiles.h"
#include "new_id.h"
#include "test_env.h"
#include "screenshots.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "theme_shot.h"

#include <QDir>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace kv;
using kv::test::newId;

namespace {

// A fixed time used for both time arguments of the stored rows, so nothing here depends on the
// real clock. Rows written by storeChat share it, and their sequence number is what tells them
// apart in order.
const QDateTime kT0 = QDateTime(QDate(2026, 3, 2), QTime(9, 41));
// The sentence a stored summary starts with. SummaryTile::shownText strips it, so the tests build
// summaries with it and expect the text without it.
const QString kLead = QStringLiteral("Summary of the earlier conversation (older messages were compacted):");

// Builds a message in memory without storing it. The default id is evaluated anew at each call, so
// rows made without an id differ from one another. The row is marked compacted whatever its role,
// so a test that wants a live summary has to clear the flag itself.
Message row(MessageRole role, QString content, QString id = newId())
{
    Message m;
    m.id = std::move(id);
    m.conversationId = QStringLiteral("c1");
    m.role = std::move(role);
    m.content = std::move(content);
    m.compacted = true;
    return m;
}

// Clicks a point of a tile (tile coordinates).
void click(QWidget *tile, QPoint at) { QTest::mouseClick(tile, Qt::LeftButton, {}, at); }

// A transcript of compacted runs and summaries, as the chat screen lays them out.
class TileSource : public TranscriptSource {
public:
    // One transcript entry, either a group or a summary. A run with messages wins and the summary
    // is then ignored; an empty run means the summary is shown.
    struct Item {
        QList<Message> run; // a group when not empty
        Message summary;
    };
    // Read by index when the view asks for keys and tiles. A test that changes it afterwards has
    // to call reset() on the view.
    std::vector<Item> items;
    // Copied into a summary tile when it is created, so a later change reaches new tiles but not
    // those already made.
    bool busy = false;
    QStringList undone;

    int count() const override { return int(items.size()); }
    // The key decides which saved state a tile gets back. A group's key is derived from its run,
    // so dropping the first message gives a new key, while a summary is known by its message id.
    QString key(int i) const override
    {
        const Item &item = items[size_t(i)];
        return item.run.isEmpty() ? item.summary.id : CompactedGroupTile::keyFor(item.run);
    }
    // Constant, so it gives the view no sign that an item has changed; reset() does that job in
    // these tests.
    quint64 revision(int) const override { return 1; }
    // Hands the view's state map for this item straight to the tile, which reads its fold flag
    // from it and writes it back. That is how a recreated tile comes up the way the old one was
    // left.
    TranscriptTile *createTile(int i, QVariantMap *state, QWidget *parent) override
    {
        const Item &item = items[size_t(i)];
        if (!item.run.isEmpty())
            return new CompactedGroupTile(item.run, state, parent);
        SummaryTileActions actions;
        // Captures this source by pointer, so the source has to outlive the tiles it creates.
        actions.undoCompaction = [this](const QString &id) { undone << id; };
        auto *tile = new SummaryTile(item.summary, actions, state, parent);
        tile->setBusy(busy);
        return tile;
    }
};


} // namespace

// Qt Test runs initTestCase first and then the other private slots; a slot whose name ends in
// _data supplies the rows for the test of the same name. The tests share the database, the profile
// and the current theme, and storeChat gives each caller a conversation of its own so that stored
// rows don't mix.
class TstCompactedTilesGui : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Declared after m_dir, so it is released first, before the temporary directory holding the
    // database file is removed.
    std::shared_ptr<AppDatabase> m_db;
    QString m_profile;

    // A conversation holding these rows (role, content) in order; returns their ids.
    QStringList storeChat(QString *chat, const QList<QPair<MessageRole, QString>> &rows)
    {
        *chat = newId();
        // Waits for the task before going on, so the conversation is stored before the messages
        // that refer to it.
        test::waitTask(m_db->insertConversation(ConversationPatch::insert(*chat, m_profile, kT0, kT0)));
        QStringList ids;
        qint64 seq = 0;
        for (const auto &[role, content] : rows) {
            const QString id = newId();
            // The sequence number starts at 0 and rises by one per row. With equal times on the
            // rows, it is what carries the order of the list.
            MessagePatch c = MessagePatch::insert(id, *chat, seq++, role, kT0, kT0);
            c.content = content;
            test::waitTask(m_db->insertMessage(c));
            ids << id;
        }
        return ids;
    }

    // Reads the database again at each call and waits for the answer, so it shows the current rows
    // and not a copy held by a tile. That makes it fit for polling with QTRY_COMPARE.
    QList<Message> stored(const QString &chat) { return test::waitTask(m_db->getMessages(chat)); }

private Q_SLOTS:
    void initTestCase()
    {
        test::isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
        m_db = std::make_shared<AppDatabase>(m_dir.filePath(QStringLiteral("korvane.sqlite")));
        // Conversations are stored under this profile id, so the profile row is written here,
        // before a test can call storeChat.
        m_profile = newId();
        test::waitTask(m_db->upsertProfile(
            ProfilePatch::insert(m_profile, QStringLiteral("p"), QStringLiteral("http://h"), kT0, kT0)));
    }

    // The number in the header leaves out summaries from earlier compactions: five rows of which
    // one is a summary give "4 earlier messages". One message takes the singular, zero the plural,
    // and the last words switch between show and hide with the fold state.
    void groupLine_data()
    {
        QTest::addColumn<QList<MessageRole>>("roles");
        QTest::addColumn<bool>("unfolded");
        QTest::addColumn<QString>("text");
        QTest::newRow("one user message")
            << QList<MessageRole>{MessageRole::User} << false << "1 earlier message compacted into the summary below · show originals";
        QTest::newRow("five") << QList<MessageRole>{MessageRole::User, MessageRole::Assistant, MessageRole::Tool, MessageRole::User, MessageRole::Assistant} << false
                              << "5 earlier messages compacted into the summary below · show originals";
        QTest::newRow("older summary not counted") << QList<MessageRole>{MessageRole::Summary, MessageRole::User, MessageRole::Assistant, MessageRole::User, MessageRole::Assistant}
                                                   << true
                                                   << "4 earlier messages compacted into the summary below · hide originals";
        QTest::newRow("only a summary") << QList<MessageRole>{MessageRole::Summary} << false
                                        << "0 earlier messages compacted into the summary below · show originals";
    }
    // Compares the header text and the number of laid-out entries. Summaries are left out of the
    // count in the text but still get an entry, so the unfolded case with five roles reads 4 and
    // has 5 rectangles. A folded tile has none.
    void groupLine()
    {
        QFETCH(QList<MessageRole>, roles);
        QFETCH(bool, unfolded);
        QFETCH(QString, text);
        QList<Message> run;
        for (const MessageRole role : roles)
            run << row(role, QStringLiteral("text of ") + wordOf(role));
        QVariantMap state;
        CompactedGroupTile tile(run, &state);
        // Measuring comes before the click because headerRect() is taken from the layout, and the
        // tile needs a real size to be clicked in.
        tile.resize(700, tile.heightAtWidth(700));
        if (unfolded)
            click(&tile, tile.headerRect().center());
        (void)tile.heightAtWidth(700);
        // The height was asked for once more just above, so the entry rectangles checked here
        // belong to the fold state after the click.
        QCOMPARE(tile.headerText(), text);
        QCOMPARE(tile.entryRects().size(), unfolded ? roles.size() : 0);
    }

    // User, assistant and summary have labels of their own; for tool and system the label is the
    // role's stored word unchanged.
    void roleLabels_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("label");
        QTest::newRow("user") << "user" << "You";
        QTest::newRow("assistant") << "assistant" << "Assistant";
        QTest::newRow("summary") << "summary" << "Earlier summary";
        QTest::newRow("tool") << "tool" << "tool";
        QTest::newRow("system") << "system" << "system";
    }
    void roleLabels()
    {
        QFETCH(QString, role);
        QFETCH(QString, label);
        QCOMPARE(CompactedGroupTile::roleLabel(fromWord<MessageRole>(role)), label);
    }

    // Header clicks flip the run open and shut; clicks in the entries leave it (they are for selecting).
    void groupUnfoldsOnHeaderClicksOnly()
    {
        QVariantMap state;
        const QList<Message> run{row(MessageRole::User, QStringLiteral("Where do moths go in winter?")),
                                 row(MessageRole::Assistant, QStringLiteral("Mostly under bark, as pupae."))};
        CompactedGroupTile tile(run, &state);
        // Kept as the reference: folding again at the end has to give exactly this height.
        const int folded = tile.heightAtWidth(700);
        tile.resize(700, folded);
        // The tile announces a new height but the test does the resizing, standing in for the
        // transcript. One click must give one signal.
        QSignalSpy grew(&tile, &TranscriptTile::heightChanged);
        click(&tile, tile.headerRect().topLeft() + QPoint(4, 4));
        QVERIFY(tile.isUnfolded());
        // The flag has to be in the map as soon as the click is handled, since the tile may be
        // destroyed at any later moment.
        QCOMPARE(state.value(QStringLiteral("unfolded")).toBool(), true);
        QCOMPARE(grew.count(), 1);
        const int open = tile.heightAtWidth(700);
        // Two entries must add more than 30 pixels apiece, 60 together, so a tile that merely
        // reports unfolded without making room fails. The message shows both heights.
        QVERIFY2(open > folded + 2 * 30, qPrintable(QStringLiteral("%1 → %2").arg(folded).arg(open)));
        tile.resize(700, open);
        // The tile was just resized to its open height; at the folded height this point would lie
        // outside it.
        click(&tile, tile.entryRects().last().center());
        QVERIFY(tile.isUnfolded());
        // Entries sit 12 in from the header's left edge, in order, below it.
        const QList<QRect> entries = tile.entryRects();
        QCOMPARE(entries.first().left(), tile.headerRect().left() + 12);
        QVERIFY(entries.first().top() > tile.headerRect().bottom());
        QVERIFY(entries.last().top() > entries.first().bottom());
        click(&tile, tile.headerRect().center());
        QVERIFY(!tile.isUnfolded());
        QCOMPARE(tile.heightAtWidth(700), folded);
    }

    // The block keeps 24 pixels free on both sides of a column at most 900 wide. At 600 that
    // leaves 600 - 48 = 552. At 1300 the column is centred at (1300 - 900) / 2 = 200, so the block
    // starts at 224 and is 900 - 48 = 852 wide.
    void blockGeometry_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("blockWidth");
        QTest::newRow("narrow: 24 each side") << 600 << 24 << 552;
        QTest::newRow("wide: 900 at most, centred") << 1300 << 200 + 24 << 852;
    }
    // Group and summary are held to the same numbers so that their edges line up in the
    // transcript. Both are built without a state map here, which they have to accept.
    void blockGeometry()
    {
        QFETCH(int, width);
        QFETCH(int, left);
        QFETCH(int, blockWidth);
        CompactedGroupTile group({row(MessageRole::User, QStringLiteral("hi"))});
        (void)group.heightAtWidth(width);
        QCOMPARE(group.headerRect().left(), left);
        QCOMPARE(group.headerRect().width(), blockWidth);
        QCOMPARE(group.headerRect().top(), 6);
        SummaryTile summary(row(MessageRole::Summary, QStringLiteral("s")), {});
        const int h = summary.heightAtWidth(width);
        QCOMPARE(summary.blockRect().left(), left);
        QCOMPARE(summary.blockRect().width(), blockWidth);
        QCOMPARE(summary.blockRect().top(), 6);
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A block with
        // top 6 and height 40 has its bottom at 45, and a tile height of 52 then leaves 52 - 45 -
        // 1 = 6 below.
        QCOMPARE(h - summary.blockRect().bottom() - 1, 6);
    }

    // The sentence is removed on an exact, case-sensitive match at the very start, and trimming
    // happens only along with that removal. A summary without it keeps even its outer spaces, and
    // one that is nothing but the sentence becomes empty.
    void summaryTexts_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("shown");
        QTest::newRow("lead sentence dropped, rest trimmed")
            << kLead + QStringLiteral("\n\n  The user set up a gull census.\n") << "The user set up a gull census.";
        QTest::newRow("nothing after the sentence") << kLead << "";
        QTest::newRow("no lead sentence: whole") << "  Plain summary. " << "  Plain summary. ";
        QTest::newRow("sentence not at the start") << "Note. " + kLead << "Note. " + kLead;
        QTest::newRow("different case: whole") << kLead.toLower() + " x" << kLead.toLower() + " x";
    }
    void summaryTexts()
    {
        QFETCH(QString, content);
        QFETCH(QString, shown);
        // Pins the length of the test's own copy of the sentence, so an accidental edit to it
        // shows up here as a wrong length and not as a puzzling text mismatch.
        QCOMPARE(kLead.size(), 68);
        QCOMPARE(SummaryTile::shownText(content), shown);
    }

    // An absent count and a count of zero are different cases: the first leaves the token part
    // out, the second prints "0 tokens".
    void summarySubtitle_data()
    {
        QTest::addColumn<std::optional<qint64>>("tokens");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("no count") << std::optional<qint64>() << "Sent to the model instead of the compacted messages";
        QTest::newRow("count") << std::optional<qint64>(412)
                               << "Sent to the model instead of the compacted messages · 412 tokens";
        QTest::newRow("zero") << std::optional<qint64>(0)
                              << "Sent to the model instead of the compacted messages · 0 tokens";
    }
    void summarySubtitle()
    {
        QFETCH(std::optional<qint64>, tokens);
        QFETCH(QString, subtitle);
        QCOMPARE(SummaryTile::subtitle(tokens), subtitle);
    }

    // The lock concerns one conversation. The question is asked for c1, so work going on in c2
    // leaves it unlocked, while streaming or compacting in c1 is enough by itself.
    void summaryLockedWhileStreamingOrCompacting_data()
    {
        QTest::addColumn<QString>("streaming");
        QTest::addColumn<QString>("compacting");
        QTest::addColumn<bool>("locked");
        QTest::newRow("idle") << "" << "" << false;
        QTest::newRow("streaming here") << "c1" << "" << true;
        QTest::newRow("compacting here") << "" << "c1" << true;
        QTest::newRow("another chat busy") << "c2" << "c2" << false;
    }
    void summaryLockedWhileStreamingOrCompacting()
    {
        QFETCH(QString, streaming);
        QFETCH(QString, compacting);
        QFETCH(bool, locked);
        // An empty column means that kind of work is not under way, so nothing is inserted. The
        // streaming map is keyed by conversation id, and "m1" is just a value to fill it.
        ChatState state;
        if (!streaming.isEmpty())
            state.streamingByConversation.insert(streaming, QStringLiteral("m1"));
        if (!compacting.isEmpty())
            state.compacting.insert(compacting);
        QCOMPARE(summaryLocked(state, QStringLiteral("c1")), locked);
    }

    // A click on the tile (not the button) expands it to the selectable summary; the text takes part
    // in the transcript's selection only while shown.
    void summaryExpandsAndSelects()
    {
        QVariantMap state;
        Message s = row(MessageRole::Summary, kLead + QStringLiteral(" Gulls were counted on Tuesday."));
        // row() marks everything compacted; this summary is meant to be a current one.
        s.compacted = false;
        // Counts undo calls. It has to stay 0, which proves that the header click below missed the
        // button, as the button lies inside the header too.
        int undos = 0;
        SummaryTileActions actions;
        actions.undoCompaction = [&undos](const QString &) { ++undos; };
        SummaryTile tile(s, actions, &state);
        const int folded = tile.heightAtWidth(700);
        tile.resize(700, folded);
        // While folded, the tile offers no text position and no selected text, so a selection
        // dragged across it picks up nothing hidden.
        QVERIFY(!tile.hitTest(QPoint(100, folded / 2)));
        QCOMPARE(tile.selectedText(std::nullopt, std::nullopt), QString());
        // A point near the left end of the header, well away from the undo button.
        click(&tile, tile.headerRect().topLeft() + QPoint(30, 10));
        QVERIFY(tile.isExpanded());
        QCOMPARE(undos, 0);
        QCOMPARE(state.value(QStringLiteral("expanded")).toBool(), true);
        const int open = tile.heightAtWidth(700);
        tile.resize(700, open);
        QVERIFY(open > folded);
        // The text sits 16 pixels in from both sides of the block and 12 above its bottom edge.
        QCOMPARE(tile.textRect().left(), tile.blockRect().left() + 16);
        QCOMPARE(tile.textRect().right(), tile.blockRect().right() - 16);
        QCOMPARE(tile.blockRect().bottom() - tile.textRect().bottom(), 12);
        // Two absent ends select the whole text. What comes back is the shown text, without the
        // lead sentence and the space after it.
        QCOMPARE(tile.selectedText(std::nullopt, std::nullopt), QStringLiteral("Gulls were counted on Tuesday."));
        // Offsets count from the shown text and the end is exclusive: in "Gulls were counted" the
        // w is at 6 and the space after "were" at 10.
        QCOMPARE(tile.selectedText(TextPoint{0, 6}, TextPoint{0, 10}), QStringLiteral("were"));
        const auto start = tile.hitTest(tile.textRect().topLeft() + QPoint(1, 2));
        QVERIFY(start);
        QCOMPARE(start->offset, 0);
        // A press in the text is left to the transcript (selection), and does not fold the tile.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(tile.textRect().center()), QPointF(), Qt::LeftButton,
                          Qt::LeftButton, {});
        // Sent by hand because the event's accepted flag has to be read afterwards, which
        // QTest::mouseClick gives no access to. A mouse event starts out accepted, so the tile
        // must actively ignore it for the next check to hold.
        QApplication::sendEvent(&tile, &press);
        QVERIFY(!press.isAccepted());
        QVERIFY(tile.isExpanded());
        click(&tile, tile.headerRect().topLeft() + QPoint(30, 10));
        QVERIFY(!tile.isExpanded());
        QCOMPARE(tile.heightAtWidth(700), folded);
    }

    // Unfolded and expanded flags are kept under the item's key while the tile is thrown away
    // and made anew by the transcript; new keys start folded.
    void stateSurvivesRecycling()
    {
        // Declared before the view, so it is destroyed after it; the view and its tiles point into
        // the source.
        TileSource source;
        // Forty items, groups at even indexes and summaries at odd ones, are far more than a view
        // 400 pixels high can show, so scrolling to the end pushes the first tiles out.
        for (int i = 0; i < 40; ++i) {
            if (i % 2 == 0)
                source.items.push_back({{row(MessageRole::User, QStringLiteral("q %1").arg(i)),
                                         row(MessageRole::Assistant, QStringLiteral("a %1").arg(i))},
                                        {}});
            else
                source.items.push_back({{}, row(MessageRole::Summary, kLead + QStringLiteral(" S%1").arg(i))});
        }
        TranscriptView view;
        test::FakeClock clock;
        // The view takes its time from the fake clock, which keeps the test independent of how
        // fast it runs.
        view.setClock(clock.msecsFunction());
        view.resize(700, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setSource(&source);
        view.flushLayout();
        // Lets the view settle before the test scrolls. The limit of 12 ticks turns a view that
        // keeps pinning into a failed check on the next line instead of an endless loop.
        for (int i = 0; i < 12 && view.isPinning(); ++i)
            view.settleTick();
        QVERIFY(!view.isPinning());
        view.verticalScrollBar()->setValue(0);
        // Tiles are made during layout, so it has to run after each scroll before tileAt() is
        // asked for anything.
        view.flushLayout();
        auto *group = qobject_cast<CompactedGroupTile *>(view.tileAt(0));
        auto *summary = qobject_cast<SummaryTile *>(view.tileAt(1));
        QVERIFY(group && summary);
        click(group, group->headerRect().center());
        click(summary, summary->headerRect().topLeft() + QPoint(30, 10));
        QVERIFY(group->isUnfolded());
        // Checked before and after the layout: the click itself must write the flag, and laying
        // out again must not lose it.
        QVERIFY(view.stateFor(source.key(0)).value(QStringLiteral("unfolded")).toBool());
        view.flushLayout();
        QVERIFY(view.stateFor(source.key(0)).value(QStringLiteral("unfolded")).toBool());
        // Far down: the first tiles are recycled.
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.flushLayout();
        // The tiles are gone from the view, so the two pointers taken above must not be used again
        // until they are fetched anew below.
        QVERIFY(!view.tileAt(0) && !view.tileAt(1));
        QVERIFY(view.stateFor(source.key(0)).value(QStringLiteral("unfolded")).toBool());
        view.verticalScrollBar()->setValue(0);
        view.flushLayout();
        group = qobject_cast<CompactedGroupTile *>(view.tileAt(0));
        summary = qobject_cast<SummaryTile *>(view.tileAt(1));
        QVERIFY(group && summary);
        QVERIFY(group->isUnfolded());
        // The flag alone is not enough; the recreated tile must also have laid out its two
        // messages.
        QCOMPARE(group->entryRects().size(), 2);
        QVERIFY(summary->isExpanded());
        // The next group has a key of its own and was not clicked, so it must not have picked up
        // the first group's flag.
        auto *other = qobject_cast<CompactedGroupTile *>(view.tileAt(2));
        QVERIFY(other && !other->isUnfolded());
        // A fresh key (the run now starts elsewhere) starts folded.
        source.items[0].run.removeFirst();
        // Needed because the source reports the same revision as before; the reset makes the view
        // ask for the items again.
        view.reset();
        view.flushLayout();
        group = qobject_cast<CompactedGroupTile *>(view.tileAt(0));
        QVERIFY(group && !group->isUnfolded());
        QCOMPARE(group->headerText(), QStringLiteral("1 earlier message compacted into the summary below · show originals"));
    }

    // Undo restores the compacted rows in their places and drops the summary; while the chat is
    // busy the button does nothing.
    void undoRestoresTheStoredRows()
    {
        QString chat;
        const QStringList ids = storeChat(&chat, {{MessageRole::User, QStringLiteral("first")},
                                                  {MessageRole::Assistant, QStringLiteral("second")},
                                                  {MessageRole::Tool, QStringLiteral("third")},
                                                  {MessageRole::Summary, kLead + QStringLiteral(" all of it")},
                                                  {MessageRole::User, QStringLiteral("later")}});
        // Ties the first three rows to the summary at index 3 and reports how many were marked.
        // The row "later" follows the summary and stays outside.
        QCOMPARE(test::waitTask(m_db->markCompacted(ids.mid(0, 3), ids[3])), 3);
        QList<Message> rows = stored(chat);
        // A copy, so the tile can go on using it after undo has removed the stored row.
        const Message summary = rows[3];
        QCOMPARE(summary.role, MessageRole::Summary);

        SummaryTileActions throughStore;
        // Holds its own reference to the database and does not wait for the task, so the rows
        // change some time after the click returns.
        throughStore.undoCompaction = [db = m_db](const QString &id) { (void)db->undoCompaction(id); };
        SummaryTile tile(summary, throughStore);
        tile.resize(700, tile.heightAtWidth(700));
        tile.setBusy(true);
        click(&tile, tile.undoRect().center());
        QVERIFY(!tile.isExpanded()); // the button never folds or unfolds
        // Still five rows with the first one marked: the click on the busy tile changed nothing in
        // the store.
        QCOMPARE(stored(chat).size(), 5);
        QVERIFY(stored(chat)[0].compacted);

        tile.setBusy(false);
        click(&tile, tile.undoRect().center());
        QVERIFY(!tile.isExpanded());
        // Polls, since the undo task may still be running. Four rows are left once the summary has
        // been deleted.
        QTRY_COMPARE(stored(chat).size(), 4);
        rows = stored(chat);
        QStringList order;
        for (const Message &m : rows) {
            // Both marks have to go, the flag and the link to the summary, or a message would
            // still count as part of a compaction that no longer exists.
            QVERIFY(!m.compacted);
            QVERIFY(!m.compactedInto);
            order << m.id;
        }
        // The original order without ids[3], the summary: the restored rows come before "later",
        // just as they were stored.
        QCOMPARE(order, (QStringList{ids[0], ids[1], ids[2], ids[4]}));
    }

    // The button's tooltip, and a click through the transcript's own source, name this summary.
    void undoButtonNamesItsSummary()
    {
        const Message s = row(MessageRole::Summary, QStringLiteral("x"), QStringLiteral("sum-1"));
        QStringList undone;
        SummaryTileActions actions;
        actions.undoCompaction = [&undone](const QString &id) { undone << id; };
        SummaryTile tile(s, actions);
        tile.resize(700, tile.heightAtWidth(700));
        QCOMPARE(SummaryTile::kUndoTip, QStringLiteral("Undo compaction (restore the original messages)"));
        // The button lies inside the header, which is itself clickable, so the tile has to tell
        // the two apart by position.
        QVERIFY(tile.undoRect().right() < tile.blockRect().right());
        QVERIFY(tile.headerRect().contains(tile.undoRect().center()));
        click(&tile, tile.undoRect().center());
        // Comparing the whole list also proves that one click makes exactly one call.
        QCOMPARE(undone, QStringList{QStringLiteral("sum-1")});
    }

    // Stacks an unfolded group, a folded one, an expanded summary and a busy one on a page, and
    // takes a picture in both themes.
    void screenshots()
    {
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(b));
            QWidget page;
            page.setAutoFillBackground(true);
            QPalette pal = page.palette();
            // A plain QWidget fills itself from its palette, so the theme's background has to be
            // put there by hand.
            pal.setColor(QPalette::Window, KvTheme::kv().bg);
            page.setPalette(pal);
            QVariantMap open;
            // The tiles are children of the page, which deletes them at the end of each round,
            // before the next theme is applied.
            auto *group = new CompactedGroupTile(
                {row(MessageRole::Summary, QStringLiteral("The user asked about gull counts in March.")),
                 row(MessageRole::User, QStringLiteral("How many herring gulls were on the pier?")),
                 row(MessageRole::Assistant, QStringLiteral("Forty-two, mostly adults, a few first-winter birds.")),
                 row(MessageRole::Tool, QStringLiteral("{\"count\": 42}"))},
                &open, &page);
            group->setUnfolded(true);
            auto *closed = new CompactedGroupTile({row(MessageRole::User, QStringLiteral("hi"))}, nullptr, &page);
            Message s = row(MessageRole::Summary, kLead + QStringLiteral("\nThe user counts gulls on the pier each "
                                                                              "Tuesday and wants weekly totals in a table."));
            s.completionTokens = 184;
            const SummaryTileActions undoable{[](const QString &) {}};
            auto *summary = new SummaryTile(s, undoable, nullptr, &page);
            summary->setExpanded(true);
            Message s2 = row(MessageRole::Summary, QStringLiteral("Short summary."));
            auto *busy = new SummaryTile(s2, undoable, nullptr, &page);
            busy->setBusy(true);
            int y = 10;
            // Places the tiles one under another at their own heights for a width of 760, starting
            // 10 from the top; the page then ends 10 below the last.
            for (TranscriptTile *t : std::initializer_list<TranscriptTile *>{group, closed, summary, busy}) {
                const int h = t->heightAtWidth(760);
                t->setGeometry(0, y, 760, h);
                y += h;
            }
            page.resize(760, y + 10);
            const QString name = b == Brightness::Dark ? QStringLiteral("compacted_tiles_dark.png")
                                                       : QStringLiteral("compacted_tiles_light.png");
            const QImage shot = test::screenshot(&page, name);
            QVERIFY(!shot.isNull());
            // The tiles are drawn in the theme just chosen, not the other one.
            const KvColors &now = b == Brightness::Dark ? KvColors::dark() : KvColors::light();
            const KvColors &other = b == Brightness::Dark ? KvColors::light() : KvColors::dark();
            // More than 0.4 for the chosen theme and less than 0.05 for the other one: a tile
            // still painting with the old colours would shift both shares. The value is printed on
            // failure.
            QVERIFY2(test::surfaceShare(shot, now) > 0.4, qPrintable(QString::number(test::surfaceShare(shot, now))));
            QVERIFY2(test::surfaceShare(shot, other) < 0.05, qPrintable(QString::number(test::surfaceShare(shot, other))));
        }
        // The loop ends on the light theme, so the dark one set by initTestCase is put back.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TstCompactedTilesGui)
#include "tst_compacted_tiles_gui.moc"
