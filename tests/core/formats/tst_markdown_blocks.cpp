/*
 * Compares the blocks made from Markdown with lists written by hand. The describe overloads turn
 * both sides into short text, so a failed comparison prints something readable; operator== then
 * compares the blocks themselves. The reader that works in parts is checked against itself: one
 * run with as many cuts as the text allows, one with none, and both must give equal blocks. The
 * last test passes parsed blocks on to startsWithTitle.
 */
#include "core/formats/markdown_blocks.h"

#include <QTest>

using namespace kv;

namespace {

// Quotes each span separately so that the borders between spans show, and adds its flags after a
// colon: a bold italic "of" gives "of":bi. Line breaks are written as \n to keep a block on one
// line.
QString describe(const Spans &spans)
{
    QStringList parts;
    for (const Span &s : spans) {
        QString flags = QString(s.bold ? "b" : "") + (s.italic ? "i" : "") + (s.code ? "c" : "");
        // Both values go into a single arg call, which replaces the markers in one pass; with
        // chained calls a %2 inside the span's text would be replaced too.
        parts << QStringLiteral("\"%1\"%2").arg(QString(s.text).replace('\n', "\\n"), flags.isEmpty() ? "" : ":" + flags);
    }
    return parts.join(' ');
}

// Writes one line per block, such as OL["one" | "two":b] for an ordered list of two items. A block
// type without a branch here adds no line, so a new one needs its own branch to show up in failure
// messages.
QString describe(const QList<Block> &blocks)
{
    QStringList out;
    for (const Block &b : blocks) {
        if (auto h = std::get_if<HeadingBlock>(&b))
            out << QStringLiteral("H%1[%2]").arg(h->level).arg(describe(h->spans));
        else if (auto p = std::get_if<ParagraphBlock>(&b))
            out << QStringLiteral("P[%1]").arg(describe(p->spans));
        else if (auto l = std::get_if<ListBlock>(&b)) {
            QStringList items;
            for (const Spans &i : l->items)
                items << describe(i);
            out << QStringLiteral("%1[%2]").arg(l->ordered ? "OL" : "UL", items.join(" | "));
        } else if (auto c = std::get_if<CodeBlock>(&b))
            out << QStringLiteral("CODE[%1]").arg(QString(c->text).replace('\n', "\\n"));
        else if (auto t = std::get_if<TableBlock>(&b)) {
            // Cells are joined by " / " and rows by " || "; an empty cell leaves nothing after its
            // separator, so a short row still shows how many cells it has.
            QStringList rows;
            for (const QList<Spans> &row : t->rows) {
                QStringList cells;
                for (const Spans &cell : row)
                    cells << describe(cell);
                rows << cells.join(" / ");
            }
            out << QStringLiteral("TABLE[%1]").arg(rows.join(" || "));
        }
    }
    return out.join(QStringLiteral("\n"));
}

// These helpers fill Span by position, in the order text, bold, italic, code; reordering its
// fields would silently change what the expected values mean.
Span plain(const QString &t) { return Span{t}; }
Span bold(const QString &t) { return Span{t, true}; }
Span italic(const QString &t) { return Span{t, false, true}; }
Span boldItalic(const QString &t) { return Span{t, true, true}; }
Span code(const QString &t) { return Span{t, false, false, true}; }

} // namespace

class TestMarkdownBlocks : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QList<Block>>("expected");

        QTest::newRow("heading then paragraph")
            << "# Quarterly Report\nSales rose."
            << QList<Block>{HeadingBlock{1, {plain("Quarterly Report")}}, ParagraphBlock{{plain("Sales rose.")}}};
        // Flags add up with nesting, so the inner word carries both and the text splits into three
        // spans.
        QTest::newRow("emphasis inside strong emphasis")
            << "**all *of* it**"
            << QList<Block>{ParagraphBlock{{bold("all "), boldItalic("of"), bold(" it")}}};
        // An autolink gives its address once, while a link with its own text is followed by the
        // target in an italic span.
        QTest::newRow("autolink and inline link")
            << "See https://example.com/a and [docs](https://example.com/docs)."
            << QList<Block>{ParagraphBlock{{plain("See "), plain("https://example.com/a"), plain(" and "), plain("docs"),
                                            italic(" (https://example.com/docs)"), plain(".")}}};
        // The language after the fence and the last line break are dropped; blank lines inside the
        // code stay.
        QTest::newRow("fenced code with markup characters and blank lines")
            << "```cpp\nif (a < b && c)\n\n\n  return \"x\";\n```\n"
            << QList<Block>{CodeBlock{"if (a < b && c)\n\n\n  return \"x\";"}};
        QTest::newRow("quotes and apostrophes as written")
            << "Tom's \"x\" < y & z"
            << QList<Block>{ParagraphBlock{{plain("Tom's \"x\" < y & z")}}};
        // Child items add their spans to the parent's with no separator, so the list has two
        // items, not four.
        QTest::newRow("nested list runs into its parent item")
            << "- parent\n  - child one\n  - child two\n- next"
            << QList<Block>{ListBlock{{{plain("parent"), plain("child one"), plain("child two")}, {plain("next")}}, false}};
        QTest::newRow("tight list")
            << "1. one\n2. **two**\n"
            << QList<Block>{ListBlock{{{plain("one")}, {bold("two")}}, true}};
        QTest::newRow("loose list gives the same items")
            << "1. one\n\n2. **two**\n"
            << QList<Block>{ListBlock{{{plain("one")}, {bold("two")}}, true}};
        QTest::newRow("task list items keep their text")
            << "- [x] done\n- [ ] open"
            << QList<Block>{ListBlock{{{plain("done")}, {plain("open")}}, false}};
        // The header is simply the first row. The pears line has one cell, and the missing one is
        // filled with an empty cell to match the header.
        QTest::newRow("table of three rows")
            << "| Name | `Qty` |\n|---|--:|\n| apples | 3 |\n| pears |\n"
            << QList<Block>{TableBlock{{{{plain("Name")}, {code("Qty")}}, {{plain("apples")}, {plain("3")}},
                                        {{plain("pears")}, {}}}}};
        // The blank line before the dashes matters: directly below the text they would make it a
        // level 2 heading, as in the "heading levels" row.
        QTest::newRow("rule gives nothing")
            << "before\n\n---\n\nafter"
            << QList<Block>{ParagraphBlock{{plain("before")}}, ParagraphBlock{{plain("after")}}};
        QTest::newRow("raw HTML block and comment as raw text")
            << "<div class=\"x\">\n<b>hi</b>\n</div>\n\n<!-- note -->\n"
            << QList<Block>{ParagraphBlock{{plain("<div class=\"x\">\n<b>hi</b>\n</div>")}},
                            ParagraphBlock{{plain("<!-- note -->")}}};
        QTest::newRow("block quote of two paragraphs")
            << "> first\n>\n> second"
            << QList<Block>{ParagraphBlock{{plain("first")}}, ParagraphBlock{{plain("second")}}};
        // The alt text is dropped too, yet the paragraph that held the image stays, with no spans.
        QTest::newRow("image gives nothing")
            << "![a chart](chart.png)"
            << QList<Block>{ParagraphBlock{}};
        // Two spaces at a line's end make a hard break, a bare line end a soft one; both become a
        // plain span holding a line break.
        QTest::newRow("hard and soft breaks")
            << "*one*  \n*two*\nthree"
            << QList<Block>{ParagraphBlock{{italic("one"), plain("\n"), italic("two"), plain("\n"), plain("three")}}};
        QTest::newRow("strikethrough keeps its text, inline html stays raw")
            << "~~old~~ <kbd>new</kbd>"
            << QList<Block>{ParagraphBlock{{plain("old"), plain(" "), plain("<kbd>"), plain("new"), plain("</kbd>")}}};
        QTest::newRow("heading levels")
            << "###### six\n\nSetext\n---"
            << QList<Block>{HeadingBlock{6, {plain("six")}}, HeadingBlock{2, {plain("Setext")}}};
        QTest::newRow("empty") << "  \n\n" << QList<Block>{};
    }

    void parse()
    {
        QFETCH(QString, markdown);
        QFETCH(QList<Block>, expected);
        const QList<Block> blocks = parseMarkdown(markdown);
        // The text form is compared first because its failure message shows the difference; the
        // check on the blocks alone would just report false.
        QCOMPARE(describe(blocks), describe(expected));
        QVERIFY(blocks == expected);
    }

    // Long Markdown is parsed in parts, cut before headings where no open block can reach across: the blocks are
    // those of the whole, and a cut is left out wherever something might reach across it.
    void partsParseLikeTheWhole_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("cuts");
        // The four cuts fall before B, C, D and E. The heading at the very start has nothing
        // before it to cut off.
        QTest::newRow("before headings after a blank line")
            << "# A\n\ntext\n## not cut: no blank line before\n\n## B\n\n- item\n\n  more\n\n## C\n> quote\n\n"
               "## D\n\n| a |\n|---|\n| b |\n\n## E\n```\ncode\n```\n"
            << 4;
        // A fence closes on a line of the same character at least as long as its opener: neither
        // the backticks nor the three tildes end the block opened by four tildes, but the five
        // indented ones do. That leaves B as the one place to cut.
        QTest::newRow("heading lines inside fences are code")
            << "## A\n\n```\nx\n\n## in code\n```\n\n~~~~\n```\n\n## in code\n~~~\n\n## in code\n  ~~~~~\n\n## B\n"
            << 1;
        // The info string after a backtick fence may not contain a backtick, so no code block
        // opens and B is a real heading.
        QTest::newRow("a backtick line with a backtick after it is text")
            << "## A\n\n``` a`b\n\n## B\ntext\n" << 1;
        // A lone carriage return ends a line as well, so the one before C makes a blank line and
        // allows the second cut.
        QTest::newRow("carriage returns")
            << "## A\r\n\r\ntext\r\n\r\n## B\r\ntext\r\n\r## C\rtext" << 2;
        // The definition under B serves the reference under A; parsed apart, the first part would
        // leave [x] as plain text.
        QTest::newRow("reference definitions rule cuts out")
            << "## A\n\nsee [x]\n\n## B\n\n[x]: https://example.com/x\n" << 0;
        QTest::newRow("raw HTML rules cuts out")
            << "## A\n\n<!--\n\n## B\n-->\n\n## C\n" << 0;
        // The heading B ends the list item and with it the fence inside, so the next fence line
        // opens a new block and C is code. Pairing the fence lines without regard to the list
        // would take C for a heading.
        QTest::newRow("an indented fence rules cuts out")
            << "- a\n\n  ```\n  x\n\n## B\n```\ny\n\n## C\n```\n" << 0;
    }

    void partsParseLikeTheWhole()
    {
        QFETCH(QString, markdown);
        QFETCH(int, cuts);
        // A part length of 1 lets the reader cut at each heading that allows it; the full length
        // used below leaves the text in one piece.
        MarkdownBlockReader inParts(markdown, 1);
        QCOMPARE(inParts.cuts().size(), cuts);
        QList<Block> parts, whole;
        // readNext adds its blocks to the list it is given and returns false at the end, so the
        // loop needs no body.
        while (inParts.readNext(parts)) {
        }
        MarkdownBlockReader all(markdown, markdown.size());
        QVERIFY(all.cuts().isEmpty());
        while (all.readNext(whole)) {
        }
        QCOMPARE(describe(parts), describe(whole));
        QVERIFY(parts == whole);
    }

    // The title must match the whole text of the first block, which has to be a heading of
    // whatever level; case, surrounding blanks and bold markup make no difference.
    void startsWithTitle_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("expected");
        QTest::newRow("other case and blanks") << "# Quarterly **Report**\ntext" << "  quarterly REPORT \t" << true;
        QTest::newRow("heading of another level") << "### Report" << "report" << true;
        QTest::newRow("different words") << "# Report 2" << "Report" << false;
        QTest::newRow("paragraph first") << "Report" << "Report" << false;
        QTest::newRow("heading not first") << "intro\n\n# Report" << "Report" << false;
        QTest::newRow("no blocks") << "" << "" << false;
    }

    void startsWithTitle()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, title);
        QFETCH(bool, expected);
        // The kv:: is needed because the test method of the same name, which takes no arguments,
        // hides the free function.
        QCOMPARE(kv::startsWithTitle(parseMarkdown(markdown), title), expected);
    }
};


QTEST_GUILESS_MAIN(TestMarkdownBlocks)
#include "tst_markdown_blocks.moc"
