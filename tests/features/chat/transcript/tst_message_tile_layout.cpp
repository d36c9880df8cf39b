/*
 * Checks the message tile's layout arithmetic without drawing anything. A table of sample messages
 * is paired with fake measuring callbacks whose sizes can be worked out by hand, and both go to
 * layoutMessageTile at several widths. The returned rectangles are then tested for containment,
 * order and presence. A second table edits one aspect of a message and asks messageLayoutChanges
 * whether the parts move; where the answer is no, the two layouts are also compared. Tests share
 * no state, as the samples are rebuilt on request.
 */
#include "features/chat/transcript/message_tile_layout.h"

#include <QTest>

#include <cmath>

using namespace kv;

namespace {

// Text measured as 7 px per character in 20 px lines, so a narrower width wraps into more lines.
constexpr int kChar = 7;
// One wrapped line's height, so text heights are multiples of 20.
constexpr int kLine = 20;
// A code piece has this height at any width: it stands for a block that does not wrap.
constexpr int kCode = 100;

// The cast to double matters: integer division would drop the remainder before ceil could round it
// up. For example 50 characters are 350 px, which at 260 px gives 1.35, so 2 lines and 40 px. Zero
// characters take no line at all. The width must be above zero.
int wrapped(int chars, int width) { return chars == 0 ? 0 : int(std::ceil(double(chars * kChar) / width)) * kLine; }

// For a code piece the character count is ignored, because its height is kCode.
struct Segment {
    bool code = false;
    int chars = 0;
};

// Rows are filled by position, and the four expectations at the end are neighbouring bools, so a
// field inserted or moved here silently shifts the meaning of the rows in cases().
struct Case {
    const char *name;
    MessageTileData data;
    QList<Segment> segments; // a reply's Markdown pieces
    bool reasoningOpen = false;
    QSize files;             // attachments or outputs; empty: none
    // expected
    bool footer = false;
    bool retry = false;
    bool ticker = false;
    bool filesShown = false;
};

// Builds the callbacks the layout uses in place of real fonts. The lambdas capture copies of
// counts and lists, not the Case, so the result stays valid after the case is gone.
MessageTileMeasures measuresFor(const Case &c)
{
    MessageTileMeasures m;
    m.reasoningOpen = c.reasoningOpen;
    const int userChars = int(c.data.content.size());
    // Short text reports its own width and not the offered one: "Hello" is 5 characters, so 35 x
    // 20 px at any maximum of 35 or more.
    m.userText = [userChars](int maxWidth) {
        return QSize(qMin(maxWidth, userChars * kChar), wrapped(userChars, maxWidth));
    };
    // A default QSize is invalid and so counts as empty; the callback then stays unset, which is
    // how a case says it has no files.
    if (!c.files.isEmpty())
        m.files = [size = c.files](int maxWidth) { return QSize(qMin(maxWidth, size.width()), size.height()); };
    // The length comes from shownReasoning(), so the height follows whichever text the data itself
    // chooses to show.
    const int reasoningChars = int(c.data.shownReasoning().size());
    m.reasoningHeight = [reasoningChars](int width) { return wrapped(reasoningChars, width); };
    for (const Segment &s : c.segments)
        m.codeSegments << s.code;
    // The index refers to the same list that filled codeSegments, so the two must stay in the same
    // order.
    m.segmentHeight = [segments = c.segments](int i, int width) {
        return segments[i].code ? kCode : wrapped(segments[i].chars, width);
    };
    return m;
}

// The text's length is what counts here, since measuresFor turns it into the width and height of
// the bubble's text.
MessageTileData user(const QString &text)
{
    MessageTileData d;
    d.id = QStringLiteral("u1");
    d.role = MessageRole::User;
    d.content = text;
    d.status = MessageStatus::Complete;
    return d;
}

// The content is a placeholder: a reply's text height comes from the case's segments, so the two
// need not agree.
MessageTileData reply(MessageStatus status = MessageStatus::Complete)
{
    MessageTileData d;
    d.id = QStringLiteral("a1");
    d.role = MessageRole::Assistant;
    d.content = QStringLiteral("body");
    d.status = status;
    return d;
}

QList<Case> cases()
{
    // 400 characters are 2800 px, more than two lines even at the widest tile tested.
    const QString longText(400, QLatin1Char('x'));
    QList<Case> out;
    out << Case{"user short", user(QStringLiteral("Hello")), {}, false, {}, false, false, false, false};
    out << Case{"user long", user(longText), {}, false, {}, false, false, false, false};
    out << Case{"user with files", user(QStringLiteral("See these")), {}, false, QSize(300, 90), false, false, false, true};
    out << Case{"user files only", user(QString()), {}, false, QSize(120, 90), false, false, false, true};

    // Finished, but neither the last reply nor carrying figures, so it expects no footer and with
    // that no Copy button.
    MessageTileData plain = reply();
    out << Case{"reply without figures", plain, {{false, 40}}, false, {}, false, false, false, false};

    // Text, code, text: if measured at 820 px, the pieces would be 60, 100 and 20 px high. As the
    // last reply it also expects Retry.
    MessageTileData last = reply();
    last.lastReply = true;
    last.durationMs = 2300;
    last.completionTokens = 1200;
    last.tokensPerSecond = 41.6;
    out << Case{"last reply with figures", last, {{false, 300}, {true, 0}, {false, 50}}, false, {}, true, true, false, false};

    // Differs from the row above in lastReply alone, which ties Retry to that flag while the
    // figures keep the footer.
    MessageTileData earlier = last;
    earlier.lastReply = false;
    out << Case{"earlier reply", earlier, {{false, 300}}, false, {}, true, false, false, false};

    // Nothing has arrived yet, so there are no segments and the ticker stands alone. Being the
    // last reply does not bring a footer while it streams.
    MessageTileData streaming = reply(MessageStatus::Streaming);
    streaming.lastReply = true;
    streaming.streaming = true;
    streaming.content.clear();
    out << Case{"working words", streaming, {}, false, {}, false, false, true, false};

    // The live text has 14 characters, matching the segment's count. The 600 characters of
    // reasoning are 4200 px, so opening the body adds many lines.
    MessageTileData caret = streaming;
    caret.hasLive = true;
    caret.liveContent = QStringLiteral("Partial answer");
    caret.reasoning = QString(600, QLatin1Char('r'));
    out << Case{"caret with open reasoning", caret, {{false, 14}}, true, {}, false, false, true, false};
    // Same data as the row above with the reasoning closed: the body rectangle must vanish while
    // the ticker stays.
    out << Case{"caret with closed reasoning", caret, {{false, 14}}, false, {}, false, false, true, false};

    // With a model name set, the loading row is expected in place of the ticker, although the
    // reply still counts as streaming.
    MessageTileData loading = streaming;
    loading.modelLoading = QStringLiteral("big-model");
    out << Case{"model loading", loading, {}, false, {}, false, false, false, false};

    // Has no figures, so the footer expected here must come from the status.
    MessageTileData stopped = reply(MessageStatus::Stopped);
    stopped.lastReply = true;
    out << Case{"stopped: status only", stopped, {{false, 20}}, false, {}, true, true, false, false};

    // A completed reply that still carries an error word. It has three sources on different hosts,
    // which narrowerWrapsTaller uses to see the chips wrap.
    MessageTileData budget = reply();
    budget.lastReply = true;
    budget.error = QStringLiteral("step-budget");
    budget.sourcesJson = QStringLiteral("[\"https://www.example.com/a\",\"https://docs.example.org/b\",\"https://news.example.net/c\"]");
    out << Case{"wrap-up with sources", budget, {{false, 120}}, false, QSize(500, 60), true, true, false, true};

    // Keeps the figures, lastReply and a file size that would otherwise bring a footer, Retry and
    // files; the expected result shows inToolRun overriding them.
    MessageTileData inRun = last;
    inRun.inToolRun = true;
    inRun.sourcesJson = budget.sourcesJson;
    out << Case{"inside a tool run", inRun, {{false, 30}}, false, QSize(500, 60), false, false, false, false};
    return out;
}

// Gives x, y and then width x height, for example (10,20 300x40), for the failure messages.
QString describe(const QRect &r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The sections of a reply top to bottom, as the layout must stack them.
QList<QPair<QString, QRect>> replySections(const MessageTileLayout &l)
{
    // The list order is the expected visual order, so the overlap check in the first test depends
    // on it. Parts that are absent stay in the list as null rectangles.
    QList<QPair<QString, QRect>> out;
    out << qMakePair(QStringLiteral("loading"), l.loading) << qMakePair(QStringLiteral("reasoning"), l.reasoningHeader)
        << qMakePair(QStringLiteral("reasoning body"), l.reasoningBody);
    for (const auto &[i, r] : l.segments)
        out << qMakePair(QStringLiteral("segment %1").arg(i), r);
    // The file rectangle counts only when filesShown is set, so a value left in it otherwise
    // cannot fail the stacking check.
    out << qMakePair(QStringLiteral("ticker"), l.ticker) << qMakePair(QStringLiteral("files"), l.filesShown ? l.files : QRect())
        << qMakePair(QStringLiteral("sources"), l.sources) << qMakePair(QStringLiteral("footer"), l.footer);
    return out;
}

} // namespace

// Q_OBJECT and the private slots are what let Qt Test find and run the methods by name;
// layoutChanges_data feeds layoutChanges through that naming rule.
class TestMessageTileLayout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every row at a wide, a medium and a narrow width: parts stack without overlap inside the
    // width and the height, and the footer, Retry, ticker and files show exactly when the data asks.
    void sectionsStackInsideTheWidth()
    {
        for (const Case &c : cases()) {
            // 1200 is wider than the 820 px column limit, and 260 is narrow enough to wrap most
            // longer text.
            for (int width : {1200, 640, 260}) {
                const QByteArray row = QByteArray(c.name) + " at " + QByteArray::number(width);
                const MessageTileLayout l = layoutMessageTile(c.data, width, measuresFor(c));
                QCOMPARE(l.width, width);
                // The smallest width tested is 260, so the floor of 100 does not come into play
                // and the limit is the width itself.
                QVERIFY2(l.column.left() >= 0 && l.column.left() + l.column.width() <= qMax(width, 100), row);
                QVERIFY2(l.column.width() <= 820, row);
                // QRect's right() and bottom() name the last pixel inside, hence the strict
                // comparison with the height: in a tile 100 px high, a part may end at 99. Absent
                // parts pass, since their presence is tested separately.
                const auto inColumn = [&](const QRect &r) {
                    return r.isNull() || (r.left() >= l.column.left() && r.right() <= l.column.right() && r.top() >= 0
                                          && r.bottom() < l.height);
                };
                QCOMPARE(l.filesShown, c.filesShown);
                // A user message carries Copy in any case; a reply has it exactly when it has a
                // footer.
                QVERIFY2(!l.copyButton.isNull() == (c.data.isUser() || c.footer), row);
                QVERIFY2(inColumn(l.copyButton), row + " copy " + describe(l.copyButton).toUtf8());
                if (c.data.isUser()) {
                    QVERIFY2(inColumn(l.bubble) && inColumn(l.editButton) && inColumn(l.time), row);
                    QVERIFY2(l.bubble.width() <= 560, row);
                    QCOMPARE(l.bubble.right(), l.column.right()); // the bubble keeps to the right
                    // A message of files alone has an empty text rectangle, which need not lie
                    // inside the bubble.
                    QVERIFY2(l.bubble.contains(l.userText) || l.userText.isEmpty(), row);
                    if (l.filesShown) {
                        QVERIFY2(l.bubble.contains(l.files), row + " files " + describe(l.files).toUtf8());
                        // bottom() + 1 is the first row below the text. It also works for empty
                        // text: a rectangle of height 0 at y has its bottom at y - 1, so files may
                        // start at y.
                        QVERIFY2(l.files.top() >= l.userText.bottom() + 1, row);
                    }
                    QVERIFY2(l.copyButton.top() > l.bubble.bottom(), row);
                    QVERIFY2(l.time.right() < l.editButton.left() && l.editButton.right() < l.copyButton.left(), row);
                    // The remaining checks concern reply sections, which a user message does not
                    // have.
                    continue;
                }
                QCOMPARE(!l.footer.isNull(), c.footer);
                QCOMPARE(!l.retryButton.isNull(), c.retry);
                QCOMPARE(!l.ticker.isNull(), c.ticker);
                QCOMPARE(!l.loading.isNull(), c.data.modelLoading.has_value());
                QCOMPARE(!l.reasoningBody.isNull(), c.reasoningOpen);
                QCOMPARE(int(l.segments.size()), int(c.segments.size()));
                // Starts at -1 so that a first section at y 0 passes the strict comparison below.
                int bottom = -1;
                QString previous = QStringLiteral("top");
                for (const auto &[name, r] : replySections(l)) {
                    if (r.isNull())
                        continue;
                    QVERIFY2(inColumn(r), (row + " " + name + " " + describe(r)).toUtf8());
                    // Strictly greater, because bottom is itself a covered row: after a section
                    // ending at 19, the next may start at 20 but not at 19.
                    QVERIFY2(r.top() > bottom, (row + " " + name + " overlaps " + previous).toUtf8());
                    bottom = r.bottom();
                    previous = name;
                }
                for (const QRect &chip : l.chips)
                    QVERIFY2(l.sources.contains(chip), row + " chip " + describe(chip).toUtf8());
                // One chip for each listed source; the next line likewise holds the figure
                // rectangles and their texts to equal length, as they are matched by index.
                QCOMPARE(l.chips.size(), l.sourceList.size());
                QCOMPARE(l.figures.size(), l.figureTexts.size());
                // Either button may be absent: Copy without a footer, Retry on an earlier reply.
                for (const QRect &button : {l.copyButton, l.retryButton}) {
                    if (button.isNull())
                        continue;
                    QVERIFY2(l.footer.contains(button), row);
                    for (const QRect &figure : l.figures)
                        QVERIFY2(!figure.intersects(button), row + " figure under a button");
                }
                // Continue is optional and no case states whether it appears; when it does, it
                // must sit below the status line and inside the footer.
                if (!l.continueButton.isNull())
                    QVERIFY2(l.continueButton.top() > l.status.bottom() && l.footer.contains(l.continueButton), row);
            }
        }
    }

    // Narrowing a tile never makes it shorter; where text, chips or figures wrap it grows.
    void narrowerWrapsTaller()
    {
        for (const Case &c : cases()) {
            const MessageTileMeasures m = measuresFor(c);
            // Reset for each case, since heights of different messages are not comparable.
            int previous = 0;
            for (int width : {1200, 900, 640, 420, 260}) {
                const int h = layoutMessageTile(c.data, width, m).height;
                // Equal heights are allowed: short text stays on one line at several widths, and
                // the column stops growing at 820 px.
                QVERIFY2(h >= previous, (QByteArray(c.name) + " at " + QByteArray::number(width)).constData());
                previous = h;
            }
        }
        // Kept in a variable because cases() returns a new list on each call, and begin and end
        // must belong to the same one.
        const QList<Case> all = cases();
        for (const char *name : {"user long", "last reply with figures", "caret with open reasoning"}) {
            const auto it = std::find_if(all.begin(), all.end(), [&](const Case &c) { return qstrcmp(c.name, name) == 0; });
            // A renamed case fails here before the iterator is dereferenced.
            QVERIFY(it != all.end());
            const MessageTileMeasures m = measuresFor(*it);
            QVERIFY2(layoutMessageTile(it->data, 300, m).height > layoutMessageTile(it->data, 1200, m).height, name);
        }
        // Three source chips share a row when wide and wrap when narrow.
        const Case wrapUp = *std::find_if(all.begin(), all.end(),
                                          [](const Case &c) { return qstrcmp(c.name, "wrap-up with sources") == 0; });
        // Chips in one row share a top, so the number of distinct tops is the number of rows: tops
        // 0, 0 and 24 mean two.
        const auto rows = [&](int width) {
            QSet<int> tops;
            for (const QRect &chip : layoutMessageTile(wrapUp.data, width, measuresFor(wrapUp)).chips)
                tops << chip.top();
            return tops.size();
        };
        QCOMPARE(rows(1200), 1);
        QVERIFY(rows(260) > 1);
    }

    // Which changes of a tile's data move its parts; the rest repaint only.
    void layoutChanges_data()
    {
        // Holds the number of the switch branch in layoutChanges that makes the edit.
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("reasoningOpen");
        QTest::addColumn<bool>("moves");
        const struct {
            const char *name;
            bool open;
            bool moves;
        } rows[] = {
            {"live speed", false, false},       {"activity", false, false},
            {"created at", false, false},       {"loading model's name", false, false},
            {"live text", false, true},         {"status ends", false, true},
            {"closed reasoning grows", false, false}, {"open reasoning grows", true, true},
            {"reasoning appears", false, true}, {"effort figure", false, true},
            {"becomes the last reply", false, true}, {"busy starts", false, true},
            {"sources", false, true},           {"attachments", false, true},
            {"tool run ends", false, true},     {"error text", false, true},
        };
        // The branch number is the row's position, so the order of rows must match the switch:
        // "effort figure" is at index 9 and is handled by case 9. A new row belongs at the end,
        // with a new case.
        int i = 0;
        for (const auto &r : rows)
            QTest::newRow(r.name) << i++ << r.open << r.moves;
    }

    void layoutChanges()
    {
        QFETCH(int, change);
        QFETCH(bool, reasoningOpen);
        QFETCH(bool, moves);
        // The starting point is a last reply in mid-stream with both live text and live reasoning.
        MessageTileData before = reply(MessageStatus::Streaming);
        before.lastReply = true;
        before.streaming = true;
        before.hasLive = true;
        before.liveContent = QStringLiteral("Partial");
        before.liveReasoning = QStringLiteral("Let me think");
        before.modelLoading = std::nullopt;
        // Copied before the switch, so a branch that edits only "before" turns the starting state
        // into the odd one out and "after" keeps the baseline.
        MessageTileData after = before;
        switch (change) {
        case 0: after.liveSpeed = 42.0; break;
        case 1: after.activity = QStringLiteral("Searching the web…"); break;
        case 2: after.createdAt = QDateTime::currentDateTimeUtc(); break;
        // Both sides have a name, so the loading row exists before and after and just its text
        // differs.
        case 3:
            before.modelLoading = QStringLiteral("a");
            after.modelLoading = QStringLiteral("b");
            break;
        case 4: after.liveContent = QStringLiteral("Partial answer"); break;
        case 5:
            after.status = MessageStatus::Complete;
            after.streaming = false;
            break;
        // The same edit serves both rows; reasoningOpen decides, since growing text moves parts
        // only while its body is shown.
        case 6:
        case 7: after.liveReasoning = QStringLiteral("Let me think about it"); break;
        // Reasoning is removed from the earlier side, so it appears in the later one.
        case 8:
            before.liveReasoning.reset();
            break;
        case 9: after.effort = QStringLiteral("high"); break;
        // Streaming is switched off on both sides to leave lastReply as the single difference; the
        // next case does the same for busy.
        case 10:
            before.lastReply = false;
            before.streaming = after.streaming = false;
            break;
        case 11:
            before.streaming = after.streaming = false;
            after.busy = true;
            break;
        case 12: after.sourcesJson = QStringLiteral("[\"https://example.com\"]"); break;
        // The braces give the attachment its own scope; without them the later labels would jump
        // past its initialisation, which C++ forbids.
        case 13: {
            Attachment a;
            a.id = QStringLiteral("f1");
            a.kind = QStringLiteral("output");
            after.attachments << a;
            break;
        }
        case 14:
            before.inToolRun = true;
            break;
        // Both sides are already in the error state, so the text alone must be enough to move
        // parts.
        case 15:
            before.status = after.status = MessageStatus::Error;
            after.error = QStringLiteral("Server went away");
            break;
        }
        QCOMPARE(messageLayoutChanges(before, after, reasoningOpen), moves);
        // Identical data must report no move, whether the reasoning is open or closed.
        QCOMPARE(messageLayoutChanges(before, before, reasoningOpen), false);
        if (!moves) {
            // What does not move must lay out the same.
            Case c{"", before, {{false, 7}}, reasoningOpen};
            // One set of measures serves both layouts, so a difference can come only from the
            // data. The segment's 7 characters match the live text "Partial".
            const MessageTileMeasures m = measuresFor(c);
            const MessageTileLayout a = layoutMessageTile(before, 700, m), b = layoutMessageTile(after, 700, m);
            QCOMPARE(a.height, b.height);
            QCOMPARE(a.ticker, b.ticker);
            QCOMPARE(a.footer, b.footer);
            QCOMPARE(a.reasoningHeader, b.reasoningHeader);
        }
    }
};

// The class is declared in a .cpp file, so the moc output has to be included after it for the
// meta-object code to be compiled.
QTEST_MAIN(TestMessageTileLayout)
#include "tst_message_tile_layout.moc"
