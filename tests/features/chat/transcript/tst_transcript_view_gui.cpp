/*
 * Shows a transcript view in a real window and checks where it scrolls, which items get tiles, how
 * it takes height changes, and what a selection holds. Shown puts a view over a source in a
 * window, and Screen adds a generated conversation and a fake clock. A fresh view is pinned to its
 * end, so tests that scroll away on purpose and expect to stay there call settle() first. After a
 * change the order is source first, then itemChanged() with the index, then flushLayout(), and
 * after that positions and tiles can be read.
 */
#include "ui/chat_colors.h"
#include "features/chat/transcript/message_list_source.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/transcript_view.h"
#include "fake_clock.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace kv;

namespace {

// Even indexes are one-line questions and odd ones are Markdown replies ending in a list. An even
// n therefore ends in a reply whose last word is "two", which the selection test relies on.
std::vector<MessageTileData> conversation(int n)
{
    std::vector<MessageTileData> out;
    for (int i = 0; i < n; ++i) {
        MessageTileData m;
        m.id = QStringLiteral("m%1").arg(i);
        m.conversationId = QStringLiteral("c");
        m.role = i % 2 ? MessageRole::Assistant : MessageRole::User;
        m.content = i % 2 ? QStringLiteral("Reply %1 with **bold** text and a list:\n\n- one\n- two\n").arg(i)
                          : QStringLiteral("Question %1").arg(i);
        m.status = MessageStatus::Complete;
        m.createdAt = QDateTime(QDate(2025, 1, 1), QTime(12, 0));
        m.durationMs = 1000 + i;
        out.push_back(m);
    }
    return out;
}

// A shown window filled by a transcript view that shows `source`.
struct Shown {
    QWidget window;
    TranscriptView *view;

    Shown(TranscriptSource *source, QSize size, std::function<qint64()> clock = {})
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new TranscriptView(&window);
        // Set before the source, so that time read from setSource() onwards comes from the
        // caller's clock. An empty function leaves the view's own clock in place.
        if (clock)
            view->setClock(std::move(clock));
        layout->addWidget(view);
        window.resize(size);
        window.show();
        view->setSource(source);
        // Runs the pending layout now, so a test can read tiles and the scroll range as soon as
        // the constructor returns.
        view->flushLayout();
    }
};

struct Screen {
    // Member order matters: shown is built from source and clock, so both must come before it.
    // Destruction runs the other way, so the window and its view go while the source still exists.
    MessageListSource source{ChatColors::forDark()};
    kv::test::FakeClock clock;
    Shown shown;
    TranscriptView *view;

    explicit Screen(int n, QSize size = {900, 700})
        : shown(filled(source, n), size, clock.msecsFunction()), view(shown.view)
    {
    }
    // Called from the initialiser list, so the messages are already in the source when the view
    // first receives it. It is static because the Screen is only partly built at that point.
    static TranscriptSource *filled(MessageListSource &source, int n)
    {
        source.setMessages(conversation(n));
        return &source;
    }
    QScrollBar *bar() const { return view->verticalScrollBar(); }
    // Ends the settle pin through its own rule: 8 ticks of unchanged extent.
    void settle()
    {
        // A fresh pin needs nine ticks, one that does not count and eight that do. Twelve leaves
        // some room, and the cap keeps the loop finite if the extent goes on changing.
        for (int i = 0; i < 12 && view->isPinning(); ++i)
            view->settleTick();
    }
};

// Items that are one line of text each. Like the real tiles, a tile reports a new height whenever it
// takes new data.
class NoteTile : public TranscriptTile {
public:
    using TranscriptTile::TranscriptTile;
    QString text;
    // The same at any width and equal to the source's estimate, so realising a tile does not
    // change the total extent.
    int heightAtWidth(int) override { return 8; }
    // Emits even though the height stays 8, so the view hears from the tile in the middle of
    // updateTile().
    void setText(const QString &t)
    {
        text = t;
        Q_EMIT heightChanged();
    }
    void reportHeight() { Q_EMIT heightChanged(); } // as when a picture in it finishes loading
};

class NoteSource : public TranscriptSource {
public:
    explicit NoteSource(int n)
    {
        for (int i = 0; i < n; ++i)
            texts << QStringLiteral("note %1").arg(i);
        // Runs parallel to texts, one entry per item. change() raises an item's revision together
        // with its text, which is how a stale tile can be told from a current one.
        revisions = QList<quint64>(n, 1);
    }
    QStringList texts;
    QList<quint64> revisions;
    void change(int i, const QString &t)
    {
        texts[i] = t;
        ++revisions[i];
    }
    int count() const override { return int(texts.size()); }
    QString key(int i) const override { return QStringLiteral("k%1").arg(i); }
    quint64 revision(int i) const override { return revisions[i]; }
    TranscriptTile *createTile(int i, QVariantMap *, QWidget *parent) override
    {
        auto *tile = new NoteTile(parent);
        tile->setText(texts[i]);
        return tile;
    }
    bool updateTile(TranscriptTile *tile, int i) override
    {
        // The cast needs no check because createTile() makes nothing but NoteTile objects.
        static_cast<NoteTile *>(tile)->setText(texts[i]);
        return true;
    }
    int estimateHeight(int, int) const override { return 8; }
};

} // namespace

class TstTranscriptViewGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { applyKvTheme(kvThemeData(Brightness::Dark)); }

    void opensAtTheEndAndRealisesFewTiles()
    {
        Screen s(5000);
        QCOMPARE(s.bar()->value(), s.bar()->maximum());
        // 5000 items over more than 100000 px is above 20 px an item, so the range must count the
        // items that have no tile too.
        QVERIFY(s.bar()->maximum() > 100000);
        QVERIFY2(s.view->realisedCount() < 60, qPrintable(QString::number(s.view->realisedCount())));
        QVERIFY(s.view->tileAt(4999));
        QVERIFY(!s.view->tileAt(0));
        // While the pin runs, a tick would take the bar back to the end and undo the jump to the
        // middle.
        s.settle();
        s.bar()->setValue(s.bar()->maximum() / 2);
        s.view->flushLayout();
        QVERIFY(s.view->realisedCount() < 60);
        QVERIFY(!s.view->tileAt(4999));
    }

    void settlePinUndoesScrollingThenEnds()
    {
        Screen s(200);
        QVERIFY(s.view->isPinning());
        s.bar()->setValue(0); // the user scrolls up while the pin runs
        // Scrolling away during the pin does not end following, so the next tick brings the bar
        // back to its maximum.
        QVERIFY(s.view->isFollowing());
        s.view->settleTick();
        QCOMPARE(s.bar()->value(), s.bar()->maximum());
        // The first tick never counts: at least 9 ticks.
        for (int i = 0; i < 7; ++i)
            s.view->settleTick();
        // One tick above and seven in the loop make eight, one short of the nine the pin needs.
        QVERIFY(s.view->isPinning());
        s.view->settleTick();
        QVERIFY(!s.view->isPinning());
        QVERIFY(s.view->isFollowing());
    }

    void settlePinGivesUpAfterTwoSeconds()
    {
        Screen s(50);
        s.view->settleTick();
        // Just past the two seconds. Two ticks in all are far from nine, so it is the time that
        // ends the pin here.
        s.clock.advance(std::chrono::milliseconds(2001));
        s.view->settleTick();
        QVERIFY(!s.view->isPinning());
    }

    void followRuleAfterThePin_data()
    {
        QTest::addColumn<int>("above");
        QTest::addColumn<bool>("follows");
        // The two rows bracket the limit: 50 px from the end still counts as being there, 100 px
        // does not.
        QTest::newRow("100 px above") << 100 << false;
        QTest::newRow("50 px above") << 50 << true;
        QTest::newRow("at the end") << 0 << true;
    }
    void followRuleAfterThePin()
    {
        QFETCH(int, above);
        QFETCH(bool, follows);
        Screen s(60);
        s.settle();
        s.bar()->setValue(s.bar()->maximum() - above);
        QCOMPARE(s.view->isFollowing(), follows);
        // A reply grows at the end.
        MessageTileData last = s.source.at(59);
        // Taken before the reply grows. Growth at the end raises the maximum, so a view that does
        // not follow must keep this exact value while a following one moves to the new maximum.
        const int before = s.bar()->value();
        last.content += QStringLiteral("\n\nMore text arrives.\n\nAnd more.\n\nAnd even more lines.");
        s.view->itemChanged(s.source.update(last));
        s.view->flushLayout();
        if (follows)
            QCOMPARE(s.bar()->value(), s.bar()->maximum());
        else
            QCOMPARE(s.bar()->value(), before);
    }

    void heightCorrectionsKeepTheViewStill()
    {
        Screen s(400);
        s.settle();
        s.bar()->setValue(s.bar()->maximum() / 2);
        s.view->flushLayout();
        const int first = 200;
        // An item above the viewport grows: what is on screen must not move.
        int visible = -1;
        // Finds the first tile whose top edge is on screen. An item cut by the upper edge has a
        // negative y and is passed over.
        for (int i = 0; i < 400; ++i)
            if (s.view->tileAt(i) && s.view->tileAt(i)->y() >= 0) {
                visible = i;
                break;
            }
        QVERIFY(visible > 0);
        const int yBefore = s.view->tileAt(visible)->y();
        // An item wholly above the viewport (realised, one screen up).
        int above = visible - 2;
        // Walks up past items without a tile and items still partly on screen. QRect::bottom() is
        // top + height - 1, so a tile at y -40 with height 40 gives -1 and is accepted, while
        // height 41 gives 0 and is skipped.
        while (above >= 0 && (!s.view->tileAt(above) || s.view->tileAt(above)->geometry().bottom() >= 0))
            --above;
        Q_UNUSED(first);
        QVERIFY(above >= 0);
        MessageTileData m = s.source.at(above);
        m.content += QStringLiteral("\n\nA\n\nB\n\nC\n\nD");
        s.view->itemChanged(s.source.update(m));
        s.view->flushLayout();
        // An unchanged y means the scroll position took up the growth above; otherwise the tile
        // would have been pushed down.
        QCOMPARE(s.view->tileAt(visible)->y(), yBefore);
        QVERIFY(!s.view->isFollowing());
    }

    // Items changed together are all brought up to date, though each tile reports a new height while
    // it is updated; and a height reported before the next frame does not drop a pending update.
    void everyChangedItemIsUpdated_data()
    {
        QTest::addColumn<bool>("heightFirst");
        QTest::newRow("heights reported during the update") << false;
        QTest::newRow("heights reported before the frame") << true;
    }
    void everyChangedItemIsUpdated()
    {
        QFETCH(bool, heightFirst);
        NoteSource source(600);
        Shown shown(&source, {900, 1200});
        TranscriptView *view = shown.view;
        QList<int> realised;
        for (int i = 0; i < source.count(); ++i)
            if (view->tileAt(i))
                realised << i;
        // 1200 px hold 150 rows of 8 px, so more than 200 tiles means that rows outside the
        // viewport are in the batch too.
        QVERIFY2(realised.size() > 200, qPrintable(QString::number(realised.size())));
        for (int i : realised) {
            source.change(i, QStringLiteral("changed %1").arg(i));
            view->itemChanged(i);
            if (heightFirst)
                static_cast<NoteTile *>(view->tileAt(i))->reportHeight();
        }
        // One flush for the whole batch: a height report raised while one tile is updated must not
        // lose the updates still waiting.
        view->flushLayout();
        for (int i : realised) {
            auto *tile = static_cast<NoteTile *>(view->tileAt(i));
            QVERIFY2(tile && tile->text == source.texts[i], qPrintable(source.key(i)));
        }
    }

    void selectionSpansTilesAndUnrealisedItems()
    {
        // 120 messages in 400 px leave the early ones without tiles, so their text has to reach
        // the selection without one.
        Screen s(120, {900, 400});
        s.settle();
        s.view->selectAll();
        const QString text = s.view->selectedText();
        QVERIFY(text.startsWith(QLatin1String("Question 0")));
        // The selection holds the text as shown, so the ** marks of the Markdown are gone.
        QVERIFY(text.contains(QLatin1String("Reply 1 with bold text")));
        QVERIFY(text.contains(QLatin1String("Question 60")));
        QVERIFY(text.trimmed().endsWith(QLatin1String("two")));
        QTest::keyClick(s.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void dragSelectsAcrossTwoTiles()
    {
        Screen s(6, {900, 900});
        s.settle();
        s.bar()->setValue(0);
        s.view->flushLayout();
        auto *q0 = qobject_cast<MessageTile *>(s.view->tileAt(0));
        auto *r1 = qobject_cast<MessageTile *>(s.view->tileAt(1));
        QVERIFY(q0 && r1);
        const QPoint start = q0->mapTo(s.view->viewport(), q0->partRect(QStringLiteral("bubble")).center());
        // 12 px below the top of the reply, so the drag ends near its start and stays clear of the
        // next question.
        const QPoint end = r1->mapTo(s.view->viewport(), QPoint(r1->width() / 2, 12));
        QTest::mousePress(s.view->viewport(), Qt::LeftButton, {}, start);
        // A move event has no button of its own; the held left button in the next argument is what
        // makes it a drag.
        QMouseEvent move(QEvent::MouseMove, end, s.view->viewport()->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(s.view->viewport(), &move);
        QTest::mouseRelease(s.view->viewport(), Qt::LeftButton, {}, end);
        const QString text = s.view->selectedText();
        // The blank line is what the selection puts between the texts of two messages.
        QVERIFY2(text.contains(QLatin1String("\n\nReply")), qPrintable(text));
        QVERIFY(!text.startsWith(QLatin1String("Question 0"))); // started inside the bubble's text
        QVERIFY(!text.contains(QLatin1String("Question 2")));
    }
};

QTEST_MAIN(TstTranscriptViewGui)
#include "tst_transcript_view_gui.moc"
