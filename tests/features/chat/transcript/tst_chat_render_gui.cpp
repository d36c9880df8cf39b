/*
 * Renders chat messages in real windows and checks what comes out: pixels in a grab, rectangles of
 * tile parts, clipboard text, toasts and prompt dialogs. Tests that need a transcript fill message
 * data by hand and pass it to a helper that sets the theme, shows a window and lays out the tiles,
 * so geometry can be read at once. Other tests call the label and footer functions directly or
 * open a toast or prompt on a bare window. The clipboard, the theme, the current toast, the
 * highlighter cache and the phrase picker are shared by the whole process, so a test sets up the
 * state it depends on. Toast expiry, focus and prompt results arrive through the event loop and
 * are awaited with the QTRY macros.
 */
#include "ui/chat_colors.h"
#include "features/chat/transcript/code_block_view.h"
#include "features/chat/transcript/markdown_document.h"
#include "features/chat/transcript/message_list_source.h"
#include "features/chat/transcript/message_tile.h"
#include "ui/action_button.h"
#include "features/chat/transcript/syntax_highlighter.h"
#include "ui/toast.h"
#include "features/chat/transcript/transcript_view.h"
#include "ui/text_prompt_dialog.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "drain_events.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextList>
#include <QVBoxLayout>
#include <QtTest>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

using namespace kv;

namespace {

// A file that can't be opened gives a null string instead of an error. The rendering test then
// stops at its count of three code blocks, so look at the data path first when that count is off.
QString fixture()
{
    QFile f(kv::test::dataPath(QStringLiteral("chat/reply.md")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Builds a finished assistant message with no figures, error, sources or live state. Tests add
// just the fields they are about, so whatever else shows up in the tile comes from those
// additions.
MessageTileData reply(const QString &id, const QString &text)
{
    MessageTileData m;
    m.id = id;
    m.conversationId = QStringLiteral("c1");
    m.role = MessageRole::Assistant;
    m.content = text;
    m.status = MessageStatus::Complete;
    m.createdAt = QDateTime::currentDateTime();
    return m;
}

MessageTileData userMessage(const QString &id, const QString &text)
{
    // Starts from the same data as a reply, so the two kinds differ in their role and nothing
    // else.
    MessageTileData m = reply(id, text);
    m.role = MessageRole::User;
    return m;
}

// A window holding one transcript, like the chat screen's message area.
struct Screen {
    // Members are destroyed in reverse order: the source goes first, then the window, which
    // deletes the view as its child. The view is therefore a plain pointer and must not be deleted
    // separately.
    QWidget window;
    TranscriptView *view = nullptr;
    std::unique_ptr<MessageListSource> source;

    // The order matters: the theme is applied before any widget exists, the source has its
    // messages before the view sees it, and the window has its final size before tiles are laid
    // out to its width. Callbacks in actions may refer to locals of the test, so those locals must
    // be declared before the Screen.
    Screen(bool dark, std::vector<MessageTileData> messages, QSize size = {1000, 900}, MessageTileActions actions = {})
    {
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new TranscriptView(&window);
        layout->addWidget(view);
        QPalette pal = view->viewport()->palette();
        // Fills the viewport with the theme's plain background colour. The pixel tests compare
        // against exactly this colour to tell ink from empty space.
        pal.setColor(QPalette::Window, dark ? KvColors::dark().bg : KvColors::light().bg);
        view->viewport()->setPalette(pal);
        view->viewport()->setAutoFillBackground(true);
        source = std::make_unique<MessageListSource>(dark ? ChatColors::forDark() : ChatColors::forLight(), actions);
        source->setMessages(std::move(messages));
        window.resize(size);
        window.show();
        view->setSource(source.get());
        // The view needs a shown window before its tiles have their real geometry.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Finishes pending layout now, since tests read tile rectangles and widths straight after
        // construction.
        view->flushLayout();
    }
    // The index counts messages in the order they were given, so tile(1) is the reply in a
    // question and answer pair. The cast gives null if the view has no such tile or it is of
    // another type.
    MessageTile *tile(int i) const { return qobject_cast<MessageTile *>(view->tileAt(i)); }
};

// What a translucent colour painted over an opaque one gives.
QColor over(const QColor &fg, const QColor &bg)
{
    // Blends each channel by the foreground's alpha and returns an opaque colour. White at alpha
    // 0.5 over black gives 0.5 per channel, a middle grey. The background's own alpha is ignored,
    // so it has to be opaque.
    const qreal a = fg.alphaF();
    return QColor::fromRgbF(float(fg.redF() * a + bg.redF() * (1 - a)), float(fg.greenF() * a + bg.greenF() * (1 - a)),
                            float(fg.blueF() * a + bg.blueF() * (1 - a)));
}

// Compares channel by channel and ignores alpha. The default tolerance absorbs rounding from
// blending: 100 and 102 match, 100 and 103 don't.
bool sameColour(const QColor &a, const QColor &b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Returns the first match in document order, so a search text should occur in one paragraph of the
// test's Markdown.
QTextBlock blockWith(QTextDocument *doc, const QString &text)
{
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        if (b.text().contains(text))
            return b;
    // An invalid block tells the caller that nothing matched.
    return {};
}

} // namespace

// QtTest runs the private slots as tests. A slot whose name ends in _data is not a test itself: it
// fills the table for the slot of the same name, which then runs once per row and reads its values
// with QFETCH. The column names and types must match on both sides.
class TstChatRenderGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this once before the first test, so its effect holds for the whole run.
    void initTestCase() { kv::test::isolateHome(); }

    void fixtureReplyRenders_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void fixtureReplyRenders()
    {
        QFETCH(bool, dark);
        // Sets figures, effort, reasoning and sources together, so the footer and the sources row
        // both have something to show in the same picture.
        MessageTileData answer = reply(QStringLiteral("a1"), fixture());
        answer.durationMs = 8200;
        answer.completionTokens = 1234;
        answer.tokensPerSecond = 41.6;
        answer.effort = QStringLiteral("medium");
        answer.lastReply = true;
        answer.reasoning = QStringLiteral("The user wants a worker. Explain the queue first.");
        answer.sourcesJson = QString::fromUtf8("[\"https://www.example.org/docs/queue\",\"https://docs.python.org/3/library/asyncio.html\"]");
        // The window is 2000 pixels high to get a long reply into one screenshot. The tab in the
        // question sends tabbed text through the user tile as well.
        Screen s(dark, {userMessage(QStringLiteral("u1"), QStringLiteral("How do I run the worker?\tWith tabs too.")), answer},
                 {1000, 2000});
        // Goes to the top, so the fixed pixel rows sampled below always cover the start of the
        // transcript.
        s.view->verticalScrollBar()->setValue(0);
        MessageTile *tile = s.tile(1);
        QVERIFY(tile);
        const auto blocks = tile->codeBlocks();
        // The fixture must keep its three fenced blocks in this order: python, bash and an unknown
        // language. Later lines pick them by index.
        QCOMPARE(blocks.size(), 3);
        QCOMPARE(blocks[0]->language(), QStringLiteral("python"));
        QCOMPARE(blocks[2]->language(), QStringLiteral("klingon"));
        // Highlighting results are looked up in a cache keyed by code and language. After the wait
        // for idle, QTRY_VERIFY keeps the event loop turning until the python result is stored;
        // the bash result is then expected without further waiting.
        SyntaxHighlighter::instance().waitForIdle();
        QTRY_VERIFY(SyntaxHighlighter::instance().cached(SyntaxHighlighter::keyOf(blocks[0]->code(), QStringLiteral("python"))));
        QVERIFY(SyntaxHighlighter::instance().cached(SyntaxHighlighter::keyOf(blocks[1]->code(), QStringLiteral("bash"))));
        // Lets queued updates reach the code blocks before their text is compared and the window
        // is grabbed.
        QCoreApplication::processEvents();
        // The unknown language stays plain: its shown text keeps its own characters.
        QCOMPARE(blocks[2]->shownText(), blocks[2]->code());
        QCOMPARE(tile->data().role, MessageRole::Assistant);
        QVERIFY(!tile->partRect(QStringLiteral("footer")).isNull());
        QVERIFY(!tile->partRect(QStringLiteral("sources")).isNull());
        const QImage shot = s.window.grab().toImage();
        QVERIFY(shot.save(kv::test::screenshotDir() + (dark ? QStringLiteral("/chat_reply_dark.png") : QStringLiteral("/chat_reply_light.png"))));
        // The body is drawn: the column holds text pixels that differ from the background.
        const QColor bg = dark ? KvColors::dark().bg : KvColors::light().bg;
        // Samples 80 rows by 267 columns, 21,360 points, and asks for more than 100 that differ
        // from the background. The low limit keeps the check independent of fonts while an empty
        // column still fails.
        int inked = 0;
        for (int y = 40; y < 200; y += 2)
            for (int x = 100; x < 900; x += 3)
                inked += shot.pixelColor(x, y) != bg;
        QVERIFY(inked > 100);
    }

    void quotesAndTaskItemsDraw_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    // Quote rules cover each quote from its first line to its last, gaps between its paragraphs
    // included; a task item shows its box where the bullet would be and no bullet.
    void quotesAndTaskItemsDraw()
    {
        QFETCH(bool, dark);
        // The search texts used below, such as "Alpha one" or "plain item", must stay unique in
        // this Markdown. The first quoted paragraph has to be long enough to wrap at the 700-pixel
        // window width.
        const QString text = QStringLiteral("Intro paragraph.\n\n"
                                            "> Alpha one, long enough to show that a quoted paragraph wraps onto a second line "
                                            "inside the column of the reply.\n>\n> Alpha two.\n>\n> > Nested inner.\n>\n"
                                            "> Alpha three.\n\n"
                                            "After the quote.\n\n"
                                            "- [ ] open task\n- [x] done task\n- plain item\n- item with a quote\n\n"
                                            "  > Listed quote.\n\n"
                                            "The end.");
        Screen s(dark, {reply(QStringLiteral("a1"), text)}, {700, 900});
        s.view->verticalScrollBar()->setValue(0);
        MessageTile *tile = s.tile(0);
        QVERIFY(tile);
        // The text has no code fence, so the paragraphs, quotes and lists checked here are all
        // looked up in the first segment's document. Its rectangle in the tile is the part named
        // segment0.
        QTextDocument *doc = tile->markdown()->segments()[0].doc.get();
        const QRect body = tile->partRect(QStringLiteral("segment0"));
        QVERIFY(!body.isNull());
        const QImage shot = kv::test::screenshot(&s.window, dark ? QStringLiteral("markdown_quotes_tasks_dark.png")
                                                                 : QStringLiteral("markdown_quotes_tasks_light.png"));
        QVERIFY(!shot.isNull());
        // Document coordinates start at the segment's corner, not at the window's. This offset is
        // added in pixel(), so the checks below can all work in document coordinates.
        const QPoint origin = tile->mapTo(&s.window, body.topLeft());
        const KvColors &c = dark ? KvColors::dark() : KvColors::light();
        // The border colour may be translucent, so the expected pixel is its blend with the
        // background and not the theme value itself.
        const QColor ruleColour = over(c.border, c.bg);
        const auto pixel = [&](qreal x, qreal y) { return shot.pixelColor(origin + QPoint(qFloor(x), qFloor(y))); };
        // Gives the paragraph's rectangle in document coordinates, or an empty one when the text
        // isn't found.
        const auto box = [&](const QString &t) {
            const QTextBlock b = blockWith(doc, t);
            return b.isValid() ? doc->documentLayout()->blockBoundingRect(b) : QRectF();
        };
        // Every row from the top of the first line to the last glyph row of the last block.
        const auto ruleRuns = [&](qreal x, qreal top, qreal bottom) {
            // Takes just whole rows inside the range: a top of 10.4 and a bottom of 20.6 check
            // rows 11 to 19. One row of another colour fails the run, which is how a gap between
            // paragraphs shows up. An empty range passes, so the boxes given must come from
            // paragraphs that exist.
            for (int y = qCeil(top); y < qFloor(bottom); ++y)
                if (!sameColour(pixel(x, y), ruleColour))
                    return false;
            return true;
        };

        // The x of a character in document coordinates: the block's own offset plus the cursor's
        // place in its first line. The block must be valid and laid out, and the position must lie
        // on that first line.
        const auto textStart = [](const QTextBlock &b, int position) {
            return b.layout()->position().x() + b.layout()->lineAt(0).cursorToX(position);
        };
        const auto left = [&](const QString &t) { return textStart(blockWith(doc, t), 0); };
        const QRectF intro = box(QStringLiteral("Intro")), one = box(QStringLiteral("Alpha one")),
                     two = box(QStringLiteral("Alpha two")), nested = box(QStringLiteral("Nested inner")),
                     three = box(QStringLiteral("Alpha three")), after = box(QStringLiteral("After the quote"));
        // Guards the test's own setup: without a wrapped line, the rule would never be checked
        // across two lines of one paragraph.
        QVERIFY(blockWith(doc, QStringLiteral("Alpha one")).layout()->lineCount() > 1);
        // The quote's text is indented by the 3-pixel rule and 12 pixels, nested quotes by as much again.
        QCOMPARE(left(QStringLiteral("Alpha one")), kQuoteIndent);
        // With a 3-pixel rule and 12 pixels of space, one level starts at 15 and the second at 30.
        QCOMPARE(left(QStringLiteral("Nested inner")), 2 * kQuoteIndent);
        // Column 1 is the middle of the 3-pixel rule, away from both its edges. The range runs
        // through the nested quote too, because the outer rule has to continue beside it.
        QVERIFY2(ruleRuns(1, one.top(), three.bottom()), "the outer rule has gaps");
        QVERIFY2(ruleRuns(kQuoteIndent + 1, nested.top(), nested.bottom()), "the nested rule has gaps");
        // The rule covers columns 0 to 2, so column 4 must already show the background.
        QVERIFY(sameColour(pixel(kQuoteRuleWidth + 1, two.center().y()), c.bg)); // 3 wide
        // Nothing above or below the quote, nor a nested rule beside the outer quote's own paragraphs.
        QVERIFY(sameColour(pixel(1, (intro.bottom() + one.top()) / 2), c.bg));
        QVERIFY(sameColour(pixel(1, after.top() - 3), c.bg));
        // Samples 4 pixels above the middle of the gap, closer to the outer paragraph, where the
        // nested rule must not have begun.
        QVERIFY(sameColour(pixel(kQuoteIndent + 1, (two.bottom() + nested.top()) / 2 - 4), c.bg));
        // Quoted text has the paragraph's look.
        const QTextBlock introBlock = blockWith(doc, QStringLiteral("Intro")), oneBlock = blockWith(doc, QStringLiteral("Alpha one"));
        QCOMPARE(oneBlock.charFormat().foreground().color(), c.textBody);
        // Compares the first text run of both paragraphs, since the font is set on the runs and
        // not just on the block.
        QCOMPARE(oneBlock.begin().fragment().charFormat().font(), introBlock.begin().fragment().charFormat().font());
        QCOMPARE(oneBlock.blockFormat().lineHeight(), introBlock.blockFormat().lineHeight());

        // A quote inside a list item sits under the item's text.
        const QRectF listed = box(QStringLiteral("Listed quote"));
        // The item's text edge is the zero point for a quote inside it, so both the quote's indent
        // and its rule are measured from there.
        const qreal itemLeft = left(QStringLiteral("item with a quote"));
        QCOMPARE(left(QStringLiteral("Listed quote")), itemLeft + kQuoteIndent);
        QVERIFY2(ruleRuns(itemLeft + 1, listed.top(), listed.bottom()), "the listed quote's rule");
        // The rule must not fall back to the left edge of the document, where a top-level quote
        // has it.
        QVERIFY(sameColour(pixel(1, listed.center().y()), c.bg));

        // Task items: a box and no bullet; their text lines up with the plain item's.
        const auto inkBetween = [&](const QTextBlock &b, qreal from, qreal to) {
            const QRectF r = doc->documentLayout()->blockBoundingRect(b);
            int ink = 0;
            for (int y = qCeil(r.top()) + 2; y < qFloor(r.bottom()) - 1; ++y)
                for (int x = qCeil(from); x < qFloor(to); ++x)
                    ink += !sameColour(pixel(x, y), c.bg, 24);
            return ink;
        };
        const QTextBlock plain = blockWith(doc, QStringLiteral("plain item"));
        // The plain item belongs to a text list, which is what makes Qt draw its bullet. It serves
        // as the reference for the task items.
        QVERIFY(plain.textList());
        QVERIFY2(inkBetween(plain, 0, textStart(plain, 0)) > 0, "the plain item's bullet");
        for (const QString &task : {QStringLiteral("open task"), QStringLiteral("done task")}) {
            const QTextBlock b = blockWith(doc, task);
            QVERIFY(b.isValid());
            // Outside a text list Qt draws no bullet, so the box can take its place.
            QVERIFY(!b.textList());
            QVERIFY(b.text().startsWith(task == QLatin1String("open task") ? QStringLiteral("\u2610 ") : QStringLiteral("\u2611 ")));
            // The box and the space after it are characters 0 and 1, so the task's own words begin
            // at index 2. That is the point that has to line up with the plain item's first
            // letter.
            QCOMPARE(textStart(b, 2), textStart(plain, 0));
            // Stops one pixel short of the box, so the soft edge of its glyph isn't taken for a
            // bullet.
            QVERIFY2(inkBetween(b, 0, textStart(b, 0) - 1) == 0, qPrintable(task + QStringLiteral(": a bullet beside the box")));
            QVERIFY2(inkBetween(b, textStart(b, 0), textStart(b, 1)) > 0, qPrintable(task + QStringLiteral(": no box")));
        }
    }

    void copyCodeKeepsTabs()
    {
        Screen s(true, {reply(QStringLiteral("a1"), QStringLiteral("```python\ndef f():\n\treturn 1\n```"))});
        MessageTile *tile = s.tile(0);
        QVERIFY(tile);
        CodeBlockView *block = tile->codeBlocks().value(0);
        QVERIFY(block);
        // Emptied first, so text left by an earlier copy can't satisfy the comparison.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(block, Qt::LeftButton, {}, block->copyButtonRect().center());
        // The tab survives and the line break before the closing fence is not part of the copied
        // code.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("def f():\n\treturn 1"));
        QVERIFY(currentToast());
        QCOMPARE(qobject_cast<ToastCard *>(currentToast())->message(), QStringLiteral("Copied"));
        // What is shown has four spaces per tab.
        QCOMPARE(block->shownText(), QStringLiteral("def f():\n    return 1"));
    }

    void longLineScrollsInsideItsBlock()
    {
        // The opening characters take 5 places and the closing quote 1, so 294 letters make 300
        // characters. Without spaces in the long part there is no place to wrap.
        const QString line = QStringLiteral("x = '") + QString(300 - 6, QLatin1Char('a')) + QStringLiteral("'");
        QCOMPARE(line.size(), 300);
        Screen s(false, {reply(QStringLiteral("a1"), QStringLiteral("Before\n\n```python\n") + line + QStringLiteral("\n```\n\nAfter"))},
                 {700, 600});
        MessageTile *tile = s.tile(0);
        CodeBlockView *block = tile->codeBlocks().value(0);
        QVERIFY(block);
        // The long line must not widen the tile beyond the viewport. The block takes the overflow
        // itself: its content is wider than the block and its own scroll bar has a range.
        QCOMPARE(tile->width(), s.view->viewport()->width());
        QVERIFY(block->geometry().right() < tile->width() - 20);
        QVERIFY(block->contentWidth() > block->width());
        QVERIFY(block->horizontalBar()->isVisible());
        QVERIFY(block->horizontalBar()->maximum() > 0);
        // Scrolling sideways moves the code, not the tile.
        block->horizontalBar()->setValue(block->horizontalBar()->maximum());
        QCOMPARE(tile->width(), s.view->viewport()->width());
        // A range of zero means the transcript as a whole can't move sideways.
        QCOMPARE(s.view->horizontalScrollBar()->maximum(), 0);
        QVERIFY(kv::test::saveScreenshot(&s.window, QStringLiteral("chat_long_line.png")));
    }

    void footerFigures_data()
    {
        // A negative number or an empty effort means that the field stays unset in the message,
        // which must drop its figure from the list.
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("effort");
        QTest::addColumn<qint64>("reasoningTokens");
        QTest::addColumn<QStringList>("figures");
        // 8200 ms becomes 8.2s, 1234 gets a thousands separator and 41.6 rounds to 42.
        QTest::newRow("all") << 8200LL << 1234LL << 41.6 << "medium" << -1LL
                             << QStringList{"8.2s", "1,234 tok", "42 tok/s", "thinking · medium"};
        // One decimal is kept for seconds, so 12345 ms reads 12.3s, and a speed of 0.5 rounds up
        // to 1.
        QTest::newRow("rounding") << 12345LL << 1234567LL << 0.5 << "" << -1LL
                                  << QStringList{"12.3s", "1,234,567 tok", "1 tok/s"};
        QTest::newRow("thinking off") << -1LL << -1LL << -1.0 << "none" << -1LL << QStringList{"thinking · off"};
        // An effort of "none" normally reads as off. Here 120 reasoning tokens show that the model
        // did think, so the word itself is displayed; a count of zero, in the next row, reads as
        // off again.
        QTest::newRow("off but reasoned") << -1LL << -1LL << -1.0 << "none" << 120LL << QStringList{"thinking · none"};
        QTest::newRow("zero reasoning") << -1LL << -1LL << -1.0 << "none" << 0LL << QStringList{"thinking · off"};
        QTest::newRow("nothing") << -1LL << -1LL << -1.0 << "" << -1LL << QStringList{};
    }
    void footerFigures()
    {
        QFETCH(qint64, duration);
        QFETCH(qint64, tokens);
        QFETCH(double, speed);
        QFETCH(QString, effort);
        QFETCH(qint64, reasoningTokens);
        QFETCH(QStringList, figures);
        MessageTileData m = reply(QStringLiteral("a"), QStringLiteral("x"));
        // Fields are assigned conditionally, so zero stays a real value and differs from unset.
        if (duration >= 0)
            m.durationMs = duration;
        if (tokens >= 0)
            m.completionTokens = tokens;
        if (speed >= 0)
            m.tokensPerSecond = speed;
        if (!effort.isEmpty())
            m.effort = effort;
        if (reasoningTokens >= 0)
            m.reasoningTokens = reasoningTokens;
        QCOMPARE(kv::footerFigures(m), figures);
    }

    void footerStatusAndActions_data()
    {
        // Status and the streaming flag are separate: a stopped reply can carry the flag while the
        // next one is written, and then offers no actions. A tone of -1 stands for no status line
        // at all.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("lastReply");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("tone");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<bool>("continueShown");
        using T = FooterStatus::Tone;
        QTest::newRow("interrupted") << "interrupted" << "" << true << false << "Interrupted (app closed mid-reply)"
                                     << int(T::Warning) << true << false;
        QTest::newRow("stopped last") << "stopped" << "" << true << false << "Stopped" << int(T::Faint) << true << false;
        QTest::newRow("stopped while next streams") << "stopped" << "" << false << true << "Stopped" << int(T::Faint)
                                                    << false << false;
        QTest::newRow("error text") << "error" << "HTTP 500 from host: boom" << true << false
                                    << "HTTP 500 from host: boom" << int(T::Error) << true << false;
        QTest::newRow("error without text") << "error" << "" << false << false << "Error" << int(T::Error) << false << false;
        // A complete reply can carry "step-budget" in its error field. That marker is shown as a
        // full sentence in the warning tone, and among these rows it alone brings the continue
        // action, provided the reply is the last one and nothing streams.
        QTest::newRow("step budget last") << "complete" << "step-budget" << true << false
                                          << "Tool step budget for one reply reached; the model wrapped up."
                                          << int(T::Warning) << true << true;
        QTest::newRow("step budget streaming") << "complete" << "step-budget" << true << true
                                               << "Tool step budget for one reply reached; the model wrapped up."
                                               << int(T::Warning) << false << false;
        QTest::newRow("step budget not last") << "complete" << "step-budget" << false << false
                                              << "Tool step budget for one reply reached; the model wrapped up."
                                              << int(T::Warning) << false << false;
        QTest::newRow("complete") << "complete" << "" << true << false << "" << -1 << false << false;
    }
    void footerStatusAndActions()
    {
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(bool, lastReply);
        QFETCH(bool, streaming);
        QFETCH(QString, line);
        QFETCH(int, tone);
        QFETCH(bool, retry);
        QFETCH(bool, continueShown);
        MessageTileData m = reply(QStringLiteral("a1"), QStringLiteral("Some text"));
        m.status = fromWord<MessageStatus>(status);
        if (!error.isEmpty())
            m.error = error;
        m.lastReply = lastReply;
        m.streaming = streaming;
        if (m.status == MessageStatus::Streaming)
            m.liveContent = m.content;
        // The status function is checked on its own first, then the same message goes through a
        // real tile to see which actions appear.
        const auto st = kv::footerStatus(m, kv::footerShowsActions(m));
        QCOMPARE(st ? st->text : QString(), line);
        QCOMPARE(st ? int(st->tone) : -1, tone);

        // Declared before the Screen so that it outlives the tiles whose callback writes to it.
        QStringList sent;
        MessageTileActions actions;
        // Does nothing, because the test looks at whether Retry is visible and doesn't click it.
        actions.regenerate = [](const QString &) {};
        actions.send = [&sent](const QString &, const QString &text) { sent << text; };
        Screen s(true, {m}, {900, 500}, actions);
        MessageTile *tile = s.tile(0);
        QVERIFY(tile);
        // No figure and no status line: no footer row, so neither Copy nor Retry.
        QCOMPARE(tile->button(QStringLiteral("retry"))->isVisible(), retry);
        QCOMPARE(!tile->partRect(QStringLiteral("continue")).isNull(), continueShown);
        if (continueShown) {
            // The continue action is a painted part and not a child widget, so the click goes to
            // the tile at the middle of that part's rectangle.
            QTest::mouseClick(tile, Qt::LeftButton, {}, tile->partRect(QStringLiteral("continue")).center());
            QCOMPARE(sent, QStringList{QStringLiteral("Continue where you left off.")});
        }
    }

    void sourcesRow_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("two, www dropped") << "[\"https://www.example.com/a\",\"http://docs.python.org/x\"]"
                                          << QStringList{"1  example.com", "2  docs.python.org"};
        QTest::newRow("first www only") << "[\"https://www.www.example.com/\"]" << QStringList{"1  www.example.com"};
        QTest::newRow("www inside host") << "[\"https://docs.www.example.com/\"]" << QStringList{"1  docs.example.com"};
        QTest::newRow("not a uri") << "[\"not a url at all\"]" << QStringList{"1  not a url at all"};
        // A mailto address parses as a URL but has no host, which leaves the number and its two
        // spaces. Text that isn't a URL, as in the row above, is shown whole.
        QTest::newRow("no host") << "[\"mailto:someone@example.com\"]" << QStringList{"1  "};
        // Sources come from a JSON array. An object, broken JSON and an empty array all give an
        // empty list and no error.
        QTest::newRow("object") << "{\"url\":\"https://a.example\"}" << QStringList{};
        QTest::newRow("invalid json") << "[oops" << QStringList{};
        QTest::newRow("empty array") << "[]" << QStringList{};
    }
    void sourcesRow()
    {
        QFETCH(QString, json);
        QFETCH(QStringList, labels);
        const QStringList sources = messageSources(json);
        QStringList got;
        // Labels count from 1 while the list counts from 0.
        for (int i = 0; i < sources.size(); ++i)
            got << sourceChipLabel(i + 1, sources[i]);
        QCOMPARE(got, labels);
    }

    void chipClickCopiesWholeSource()
    {
        MessageTileData m = reply(QStringLiteral("a1"), QStringLiteral("Answer"));
        m.sourcesJson = QString::fromUtf8("[\"https://www.example.com/a?b=c\",\"https://b.example/\"]");
        Screen s(true, {m}, {900, 400});
        MessageTile *tile = s.tile(0);
        // The rectangles are in tile coordinates and in source order, so the first chip belongs to
        // the first address. Its label shows just the host, yet the click must copy the full
        // address with path and query.
        QCOMPARE(tile->sourceChipRects().size(), 2);
        QTest::mouseClick(tile, Qt::LeftButton, {}, tile->sourceChipRects()[0].center());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://www.example.com/a?b=c"));
    }

    // The looks a reply passes through while it streams.
    void liveLooks_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("loading");
        QTest::addColumn<QString>("activity");
        QTest::addColumn<bool>("ticker");
        QTest::addColumn<QString>("phrase");
        // An empty phrase in a row means that the phrase isn't compared, not that it must be
        // empty. Activity text, in the next row, takes the place of the working words.
        QTest::newRow("working words") << "streaming" << "" << "" << "" << true << "Thinking…";
        QTest::newRow("activity text") << "streaming" << "" << "" << "Reading the docs" << true << "Reading the docs";
        QTest::newRow("caret") << "streaming" << "Partial" << "" << "" << true << "";
        // While a model loads there is no ticker, although the reply counts as streaming and has
        // no text yet.
        QTest::newRow("loading model") << "streaming" << "" << "qwen3:8b" << "" << false << "";
        QTest::newRow("done") << "complete" << "All" << "" << "" << false << "";
    }
    void liveLooks()
    {
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, loading);
        QFETCH(QString, activity);
        QFETCH(bool, ticker);
        QFETCH(QString, phrase);
        MessageTileData m = reply(QStringLiteral("a1"), text);
        m.status = fromWord<MessageStatus>(status);
        m.streaming = m.status == MessageStatus::Streaming;
        if (!loading.isEmpty())
            m.modelLoading = loading;
        if (!activity.isEmpty())
            m.activity = activity;
        // Live figures are set in all rows, the finished one included, so they can't be what makes
        // the ticker appear.
        m.hasLive = true;
        m.liveSpeed = 41.6;
        Screen s(true, {m}, {900, 400});
        MessageTile *tile = s.tile(0);
        QCOMPARE(!tile->partRect(QStringLiteral("ticker")).isNull(), ticker);
        if (!phrase.isEmpty())
            QCOMPARE(tile->currentPhrase(), phrase);
    }

    void phraseChangesEveryTickToAnotherOne()
    {
        // The two zeros repeat the phrase already on show and must be drawn again within the same
        // tick. The 5-second limit below leaves room for the tick at 2.6 s but not for a second
        // one at 5.2 s.
        QList<int> picks{0, 0, 4}; // "Thinking…" again twice, then "Putting the kettle on…"
        // The picker is shared by all tiles, so the old one is kept to be put back at the end.
        auto previous = MessageTile::randomSource();
        // Hands out the prepared picks in order and then 1 for any later draw, which keeps further
        // ticks predictable.
        MessageTile::randomSource() = [&picks](int) { return picks.isEmpty() ? 1 : picks.takeFirst(); };
        MessageTileData m = reply(QStringLiteral("a1"), QString());
        m.status = MessageStatus::Streaming;
        m.streaming = true;
        Screen s(true, {m}, {900, 400});
        QCOMPARE(s.tile(0)->currentPhrase(), QStringLiteral("Thinking…"));
        // The ticker fires every 2.6 s; a loaded machine may deliver it late.
        QTRY_COMPARE_WITH_TIMEOUT(s.tile(0)->currentPhrase(), QStringLiteral("Putting the kettle on…"), 5000);
        // Put back while picks is still alive, because the replacement refers to that local list.
        MessageTile::randomSource() = previous;
    }

    void twoToastsShowOneUntilSecondExpires()
    {
        applyKvTheme(kvThemeData(Brightness::Dark));
        QWidget window;
        window.resize(600, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        showToast(&window, QStringLiteral("Saving notes…"));
        // A QPointer turns null when its timer is deleted, so the later check can accept either a
        // deleted timer or a stopped one without touching freed memory.
        const QPointer<QTimer> firstTime = currentToast()->findChild<QTimer *>(QStringLiteral("toastTimer"));
        QVERIFY(firstTime && firstTime->isActive());
        QElapsedTimer sinceSecond;
        showToast(&window, QStringLiteral("Copied"));
        // Started after the second toast is shown, so the measured time can't include the first
        // toast's share.
        sinceSecond.start();
        QWidget *layer = DialogHost::of(&window)->toastLayer();
        // The second toast replaces the first at once; they are neither stacked nor queued.
        QCOMPARE(layer->findChildren<ToastCard *>().size(), 1);
        QCOMPARE(qobject_cast<ToastCard *>(currentToast())->message(), QStringLiteral("Copied"));
        // One pixel of slack covers integer rounding when the widths of layer and toast differ in
        // parity.
        QVERIFY(std::abs(currentToast()->geometry().center().x() - layer->width() / 2) <= 1);
        // The first toast's time went with it: it cannot end the second, which runs its own.
        QTRY_VERIFY(!firstTime || !firstTime->isActive());
        const QTimer *secondTime = currentToast()->findChild<QTimer *>(QStringLiteral("toastTimer"));
        QVERIFY(secondTime && secondTime->isActive());
        QCOMPARE(secondTime->interval(), 1600);
        // Once its entry animation is over, the toast stands in the card colour with its text.
        QTRY_VERIFY(currentToast()->findChildren<QVariantAnimation *>().isEmpty());
        const QImage shot = kv::test::screenshot(&window, QStringLiteral("chat_toast.png"));
        QVERIFY(!shot.isNull());
        const QRect toast = currentToast()->geometry();
        // More than a quarter of the toast's area must have the card colour, for instance over
        // 2000 pixels of a 200 by 40 toast. The text and the rounded outline may take up the rest.
        QVERIFY(kv::test::countPixels(shot, KvColors::dark().raised, toast) > toast.width() * toast.height() / 4);
        // The toast must still be there after the screenshot, or the wait below would not measure
        // its expiry.
        QVERIFY(currentToast());
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(), 4000);
        // 10 ms less than the 1600 ms interval, because the clock started slightly after the timer
        // and timers are not exact.
        QVERIFY(sinceSecond.elapsed() >= 1590);
        QCOMPARE(layer->findChildren<ToastCard *>().size(), 0);
    }

    void copyFromRemovedTileShowsNoToast()
    {
        QWidget window;
        window.show();
        auto *child = new QWidget(&window);
        delete child;
        // Null stands for a tile that is gone by the time of the copy. The text still has to reach
        // the clipboard, although there is no window to show a toast in.
        copyToClipboard(nullptr, QStringLiteral("text"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("text"));
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(), 4000);
    }

    void textPrompt_data()
    {
        QTest::addColumn<bool>("multiline");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("how"); // confirm, cancel, escape, outside, return
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QVariant>("expected"); // invalid: none
        QTest::newRow("unchanged confirm") << false << "Chat title" << "confirm" << "" << QVariant(QStringLiteral("Chat title"));
        // Typed text is added after the initial "A" and nothing is trimmed, so the spaces on both
        // sides of B remain.
        QTest::newRow("return confirms single") << false << "A" << "return" << "  B " << QVariant(QStringLiteral("A  B "));
        QTest::newRow("cancel") << false << "A" << "cancel" << "x" << QVariant();
        QTest::newRow("escape") << true << "A" << "escape" << "" << QVariant();
        QTest::newRow("outside click") << true << "A" << "outside" << "" << QVariant();
        // An empty string that was confirmed is a valid answer and differs from a cancelled
        // prompt, which is why the expected value is a valid QVariant holding an empty string.
        QTest::newRow("empty confirmed") << false << "" << "confirm" << "" << QVariant(QString());
        QTest::newRow("return adds a line") << true << "one" << "return" << "" << QVariant(QStringLiteral("one\n"));
    }
    void textPrompt()
    {
        QFETCH(bool, multiline);
        QFETCH(QString, initial);
        QFETCH(QString, how);
        QFETCH(QString, typed);
        QFETCH(QVariant, expected);
        applyKvTheme(kvThemeData(Brightness::Light));
        QWidget window;
        window.resize(900, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Two levels: the outer optional is set once the prompt has ended, the inner one holds the
        // text or is empty when the user dismissed it.
        std::optional<std::optional<QString>> result;
        // The coroutine uses this lambda's captures after it suspends, so the lambda has to be a
        // named local that outlives the wait, not a temporary.
        auto run = [&]() -> QCoro::Task<> {
            result = co_await showTextPrompt(&window, QStringLiteral("Rename"), initial, QStringLiteral("Rename chat"), multiline);
        };
        // The coroutine runs up to its first suspension right here, so the card can be looked up
        // on the next line.
        auto task = run();
        auto *card = window.findChild<TextPromptCard *>();
        QVERIFY(card);
        // A multi-line prompt is edited in the text edit, a single-line one in the line edit. Keys
        // are sent to the focused field, so focus has to arrive first.
        QTRY_VERIFY(QApplication::focusWidget() == (multiline ? static_cast<QWidget *>(card->textEdit()) : card->lineEdit()));
        QWidget *field = QApplication::focusWidget();
        if (!typed.isEmpty()) {
            // Puts the cursor at the end without a selection; otherwise typing could replace the
            // initial text.
            if (card->lineEdit())
                card->lineEdit()->end(false);
            QTest::keyClicks(field, typed);
        }
        if (how == QLatin1String("confirm"))
            QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
        else if (how == QLatin1String("cancel"))
            QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(field, Qt::Key_Escape);
        else if (how == QLatin1String("outside"))
            QTest::mouseClick(card->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        else if (how == QLatin1String("return")) {
            // Return confirms a single-line prompt. In a multi-line one it is an ordinary
            // character, so the button is needed to finish.
            QTest::keyClick(field, Qt::Key_Return);
            if (multiline) {
                kv::test::drainEvents(); // a confirmation would have been handled by now
                QVERIFY(!result); // still open
                QVERIFY(card->isVisible());
                QCOMPARE(card->text(), expected.toString());
                QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
            }
        }
        QTRY_VERIFY(result.has_value());
        // An invalid expected value means dismissed. For the other rows, value_or makes a wrongly
        // dismissed prompt fail with a readable text instead of throwing.
        if (!expected.isValid())
            QVERIFY(!result->has_value());
        else
            QCOMPARE(result->value_or(QStringLiteral("<none>")), expected.toString());
    }

    void editResendsThroughThePrompt()
    {
        MessageTileData u = userMessage(QStringLiteral("u1"), QStringLiteral("Old text"));
        QStringList resent;
        MessageTileActions actions;
        actions.editAndResend = [&resent](const MessageTileData &m, const QString &text) { resent << m.id + ":" + text; };
        {
            // Editing is off while a reply streams: the button exists but has no action. The inner
            // scope closes this window before the next one opens.
            MessageTileData streaming = u;
            streaming.streaming = true;
            Screen s(true, {streaming}, {900, 400}, actions);
            QVERIFY(!s.tile(0)->button(QStringLiteral("edit"))->hasAction());
        }
        Screen s(true, {u}, {900, 500}, actions);
        ActionButton *edit = s.tile(0)->button(QStringLiteral("edit"));
        QVERIFY(edit->hasAction());
        // Runs the button's action directly, so the test doesn't depend on the button's place or
        // on hovering.
        edit->trigger();
        auto *card = s.window.findChild<TextPromptCard *>();
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Edit message"));
        QCOMPARE(card->confirmButton()->text(), QStringLiteral("Resend"));
        QVERIFY(card->textEdit());
        // The prompt opens with the message's present text, so confirming straight away resends it
        // as it was.
        QCOMPARE(card->text(), QStringLiteral("Old text"));
        QVERIFY(kv::test::saveScreenshot(&s.window, QStringLiteral("chat_edit_prompt.png")));
        QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
        // The callback runs after the prompt's coroutine has resumed, hence the wait. Unchanged
        // text is sent too, together with the id of the edited message.
        QTRY_COMPARE(resent, QStringList{QStringLiteral("u1:Old text")});
    }
};

// Creates the QApplication that widgets need and runs the slots. The moc output is included by
// hand because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TstChatRenderGui)
#include "tst_chat_render_gui.moc"
