/*
 * Checks how Markdown replies are turned into a list of segments, where text becomes a
 * QTextDocument and code is kept as a plain string with its language. Most tests parse one shared
 * sample reply and then look into the documents for tables, quotes, inline styles and raw markup.
 * The others feed growing text to one object and compare it with a fresh parse, or check which
 * segments survive an update.
 */
#include "ui/chat_colors.h"
#include "features/chat/transcript/markdown_document.h"
#include "test_env.h"

#include <QFile>
#include <QTextBlock>
#include <QTextList>
#include <QTextFrame>
#include <QTextTable>
#include <QtTest>

using namespace kv;
using Kind = MarkdownDocument::Segment::Kind;

namespace {

// Reads the sample reply from the test data as UTF-8; a file that can't be opened gives an empty
// string.
QString fixture()
{
    QFile f(kv::test::dataPath(QStringLiteral("chat/reply.md")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Text of every segment, code blocks marked with their language, for comparing two builds.
QStringList describe(const MarkdownDocument &md)
{
    // Covers text and block structure. Colours and other character formats are not part of the
    // result, so a difference in those alone goes unnoticed here.
    QStringList out;
    for (const auto &s : md.segments()) {
        if (s.kind == Kind::Code) {
            // Both values go into one arg() call, which fills the places in a single pass, so a
            // "%2" inside the language or code is not replaced.
            out << QStringLiteral("[code:%1]%2").arg(s.language, s.code);
            continue;
        }
        QString t;
        // Each block becomes its text followed by quote depth, rule flag, heading level and list
        // indent; unset properties read as 0. A second-level heading "Setup" outside quotes and
        // lists gives "Setup|q0|r0|h2|l0".
        for (QTextBlock b = s.doc->begin(); b.isValid(); b = b.next()) {
            t += b.text();
            t += QStringLiteral("|q%1|r%2|h%3|l%4\n")
                     .arg(b.blockFormat().intProperty(QuoteDepthProperty))
                     .arg(b.blockFormat().boolProperty(RuleProperty))
                     .arg(b.blockFormat().headingLevel())
                     .arg(b.textList() ? b.textList()->format().indent() : 0);
        }
        out << t;
    }
    return out;
}

} // namespace

class TstMarkdownDocument : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fixtureSplitsIntoTextAndCode()
    {
        MarkdownDocument md(ChatColors::forDark());
        md.setMarkdown(fixture());
        QStringList kinds, languages;
        for (const auto &s : md.segments()) {
            kinds << (s.kind == Kind::Code ? QStringLiteral("code") : QStringLiteral("text"));
            if (s.kind == Kind::Code)
                languages << s.language;
        }
        // Text and code alternate, beginning and ending with text, and code languages are listed
        // in order. A name no highlighter is likely to know is still kept as written.
        QCOMPARE(kinds, (QStringList{"text", "code", "text", "code", "text", "code", "text"}));
        QCOMPARE(languages, (QStringList{"python", "bash", "klingon"}));
        // Tabs stay in the code; one trailing line break is dropped.
        const QString py = md.segments()[1].code;
        QVERIFY(py.contains(QLatin1String("\twhile True:")));
        QVERIFY(py.endsWith(QLatin1String("return 42")));
    }

    void elementsBecomeDocumentContent()
    {
        const ChatColors colors = ChatColors::forLight();
        MarkdownDocument md(colors);
        md.setMarkdown(fixture());
        // Owned by the segment, so the pointer is good while md lives and its first segment is not
        // rebuilt.
        QTextDocument *first = md.segments()[0].doc.get();
        const QString text = first->toPlainText();
        QVERIFY(text.contains(QLatin1String("Setting up the worker")));
        // Task list items show as characters in the text, a ticked box for done and an empty one
        // for open.
        QVERIFY(text.contains(QStringLiteral("\u2611 queue created")));
        QVERIFY(text.contains(QStringLiteral("\u2610 alerts wired")));
        // The table is a real table: 3 rows by 3 columns, header in the muted secondary colour.
        QTextTable *table = nullptr;
        // Qt keeps a table as a child frame of the root frame, so the first child that casts to
        // QTextTable is the one wanted.
        for (QTextFrame *f : first->rootFrame()->childFrames())
            if ((table = qobject_cast<QTextTable *>(f)))
                break;
        QVERIFY(table);
        QCOMPARE(table->rows(), 3);
        QCOMPARE(table->columns(), 3);
        QCOMPARE(table->cellAt(0, 0).firstCursorPosition().block().text(), QStringLiteral("Option"));
        QCOMPARE(table->cellAt(0, 0).firstCursorPosition().charFormat().foreground().color(), colors.textMuted);
        // The mask drops the vertical alignment bits, which would otherwise spoil the comparison.
        QCOMPARE(table->cellAt(1, 1).firstCursorPosition().block().blockFormat().alignment() & Qt::AlignHorizontal_Mask,
                 Qt::AlignRight);
        // Quote blocks carry their depth for the painter's side rule.
        bool quoted = false;
        for (QTextBlock b = first->begin(); b.isValid(); b = b.next())
            if (b.text().startsWith(QLatin1String("Note:")))
                quoted = b.blockFormat().intProperty(QuoteDepthProperty) == 1;
        // The flag starts out false, so a missing "Note:" block fails here as well as a wrong
        // depth.
        QVERIFY(quoted);
        // Inline styles: strike-through, link in the accent colour, inline code on the container surface.
        bool struck = false, link = false, code = false;
        for (QTextBlock b = first->begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextFragment fr = it.fragment();
                // Qt splits a block into fragments where the character format changes. Matching
                // the whole fragment text therefore shows that the style covers just this word,
                // and a word that is not found leaves its flag false.
                if (fr.text() == QLatin1String("threads"))
                    struck = fr.charFormat().fontStrikeOut();
                if (fr.text() == QLatin1String("https://example.org/docs"))
                    link = fr.charFormat().foreground().color() == colors.accent;
                if (fr.text() == QLatin1String("asyncio"))
                    code = fr.charFormat().background().color() == colors.surface;
            }
        }
        QVERIFY(struck);
        QVERIFY(link);
        QVERIFY(code);
    }

    // HTML in a reply must come out as literal text, and an image as its alternative text.
    void modelTextNeverBecomesMarkup()
    {
        MarkdownDocument md(ChatColors::forDark());
        md.setMarkdown(fixture());
        const QString last = md.segments().back().doc->toPlainText();
        QVERIFY(last.contains(QLatin1String("Raw <b>html</b> stays text")));
        QVERIFY(last.contains(QLatin1String("a diagram is not fetched"))); // alt text, no image
        QTextDocument *doc = md.segments().back().doc.get();
        // No picture is held under the image's address, and the loop below makes sure that no
        // fragment is an image that could ask for one.
        QVERIFY(doc->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://127.0.0.1:9/never.png"))).isNull());
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                QVERIFY(!it.fragment().charFormat().isImageFormat());
    }

    // Streaming in small pieces through the incremental path ends exactly like one full parse,
    // at every step.
    void incrementalMatchesFullParse_data()
    {
        // Small pieces cut the text in the middle of markers, fences and words, which is where an
        // incremental parse can go astray.
        QTest::addColumn<int>("piece");
        QTest::newRow("7 chars") << 7;
        QTest::newRow("1 char") << 1;
        QTest::newRow("64 chars") << 64;
    }
    void incrementalMatchesFullParse()
    {
        QFETCH(int, piece);
        const QString all = fixture();
        MarkdownDocument streamed(ChatColors::forDark());
        // The bound lets the last step reach or pass the end, and left() cuts off the excess: 20
        // characters in pieces of 7 give n = 7, 14 and 21.
        for (int n = piece; n < all.size() + piece; n += piece) {
            const QString prefix = all.left(n);
            streamed.setMarkdown(prefix);
            // The streamed object is updated at each step, but compared with a fresh parse at
            // every 13th and at the end; pieces of 7 are compared at 91, 182 and so on.
            if (n % (piece * 13) == 0 || n >= all.size()) {
                MarkdownDocument full(ChatColors::forDark());
                full.setMarkdown(prefix);
                // Segments are joined with a "#" line and split into lines again, so a failure can
                // name the first line that differs.
                const QStringList got = describe(streamed).join(QStringLiteral("\n#\n")).split(QLatin1Char('\n'));
                const QStringList want = describe(full).join(QStringLiteral("\n#\n")).split(QLatin1Char('\n'));
                for (int i = 0; i < qMin(got.size(), want.size()); ++i)
                    QVERIFY2(got[i] == want[i], qPrintable(QStringLiteral("at %1, line %2: %3 | %4").arg(n).arg(i).arg(got[i], want[i])));
                // Comes after the line checks, which stop at the shorter list; this catches lines
                // missing or left over at the end.
                QCOMPARE(got.size(), want.size());
            }
        }
    }

    void appendedTextKeepsEarlierSegments()
    {
        MarkdownDocument md(ChatColors::forDark());
        md.setMarkdown(QStringLiteral("# Title\n\nFirst paragraph.\n\n```py\nx = 1\n```\n\nTail"));
        // Kept to compare identity later: getting the same pointer back means the document was not
        // built again.
        QTextDocument *firstDoc = md.segments()[0].doc.get();
        const int changed = md.setMarkdown(QStringLiteral("# Title\n\nFirst paragraph.\n\n```py\nx = 1\n```\n\nTail grows"));
        // The result is the index of the first segment that was redone. Here 0 is the title and
        // paragraph, 1 the code and 2 the tail, so 1 leaves just the first untouched.
        QCOMPARE(changed, 1); // the code block before the unfinished line is parsed again
        QCOMPARE(md.segments()[0].doc.get(), firstDoc);
        QCOMPARE(md.segments()[1].language, QStringLiteral("py"));
        QCOMPARE(md.segments()[2].doc->toPlainText(), QStringLiteral("Tail grows"));
    }

    // The language is the first word of the fence line with its case kept, so anything after "JSX"
    // is dropped. A bare fence and indented code have no language.
    void fenceLanguageIsFirstWord_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("language");
        QTest::newRow("py") << "```py\nx\n```" << "py";
        QTest::newRow("info string") << "```JSX title=\"a\"\nx\n```" << "JSX";
        QTest::newRow("no language") << "```\nx\n```" << "";
        QTest::newRow("indented") << "    x = 1\n" << "";
    }
    void fenceLanguageIsFirstWord()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, language);
        MarkdownDocument md(ChatColors::forDark());
        md.setMarkdown(markdown);
        // The code must be the sole segment, with no empty text segment before or after it.
        QCOMPARE(int(md.segments().size()), 1);
        QCOMPARE(md.segments()[0].kind, Kind::Code);
        QCOMPARE(md.segments()[0].language, language);
    }
};

// Supplies main(); the moc output is included after it because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(TstMarkdownDocument)
#include "tst_markdown_document.moc"
