/*
 * Feeds small HTML strings to ReadableText::fromHtml and compares the plain text that comes back.
 * The slots ending in _data fill tables of input and expected output, and QTest runs the slot of
 * the same name without that ending once for each row, so a new case is only a new row. The first
 * table fixes the conversion rules for titles, roots, links and white space; the later slots cover
 * very deep nesting, many nested links and cancellation. The slots share no state, so they can run
 * alone or in another order.
 */
#include "tools/readable_text.h"

#include <QTest>

using namespace kv;

class TestReadableText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");

        // The title is trimmed before use: " A page " becomes "A page", followed by one blank
        // line.
        QTest::newRow("title, blank line, text")
            << "<html><head><title> A page </title></head><body><p>Some text.</p><p>More.</p></body></html>"
            << "A page\n\nSome text.\n\nMore.";
        // The title is held against the start of the text. Here the text begins with "Release
        // notes", so putting the title in front would say it twice.
        QTest::newRow("text already begins with the title")
            << "<title>Release notes</title><div>Release notes for 2.0 are out.</div>"
            << "Release notes for 2.0 are out.";
        // The heading is written as "# Guide", which does not begin with "Guide", so the title
        // stays in front of it.
        QTest::newRow("a first heading equal to the title still gets it")
            << "<title>Guide</title><h1>Guide</h1><p>Step one.</p>" << "Guide\n\n# Guide\n\nStep one.";
        QTest::newRow("no title, empty title")
            << "<title>  </title><p>Only text.</p>" << "Only text.";
        QTest::newRow("main wins over the rest of the body")
            << "<body><div>Cookie banner</div><main><p>The story.</p></main><div>Related</div></body>"
            << "The story.";
        // The nav is dropped with everything in it, so its main cannot be chosen. The article is
        // the next candidate, and text outside it is lost.
        QTest::newRow("a main inside a nav is not the root")
            << "<body><nav><main>Menu</main></nav><article><p>The article.</p></article><p>Outside.</p></body>"
            << "The article.";
        // Neither the text before the role div nor the second div, whose role differs in case,
        // reaches the result.
        QTest::newRow("role main when there is no main or article")
            << "<body><div>Top</div><div role=\"main\"><p>Centre.</p></div><div role=\"Main\">Not it</div></body>"
            << "Centre.";
        // The heading level sets the number of # marks. Items of ordered lists get a dash too, and
        // neither the blank line in the source nor the change from ul to ol puts an empty line
        // between items.
        QTest::newRow("headings and lists")
            << "<h2>Parts</h2><ul><li>One</li>\n\n<li>Two</li></ul><ol><li>Three</li></ol><h3>End</h3>"
            << "## Parts\n- One\n- Two\n- Three\n\n### End";
        // Only the first link shows its target. The second has the target as its text, the next
        // two are not web addresses, and the last has no text, so nothing stands between "and "
        // and the full stop.
        QTest::newRow("links")
            << "<p>See <a href=\"https://example.org/docs\">the docs</a>, <a href=\"https://example.org/\">"
               "https://example.org/</a>, <a href=\"/local\">local</a>, <a href=\"mailto:a@b.c\">mail</a> and "
               "<a href=\"https://example.org/icon\"><img src=\"i.png\"></a>.</p>"
            << "See the docs (https://example.org/docs), https://example.org/, local, mail and .";
        QTest::newRow("pre keeps its line breaks, not its indentation")
            << "<pre>\nint main() {\n    return 0;\n}\n</pre>" << "int main() {\nreturn 0;\n}";
        QTest::newRow("pre writes its text, links inside get no brackets")
            << "<pre>see <a href=\"https://x.test/\">x</a>\n  done</pre>" << "see x\ndone";
        // aria-hidden counts by its value: "true" removes the span and "false" keeps it, while a
        // bare hidden attribute is enough to remove one.
        QTest::newRow("hidden parts and page furniture are absent")
            << "<body><header>Site header</header><nav>Menu</nav><p>Kept <span aria-hidden=\"true\">icon</span>"
               "<span aria-hidden=\"false\">shown</span><span hidden>secret</span></p><aside>Ads</aside>"
               "<form><label>Name</label><input value=\"x\"></form><footer>Footer</footer>"
               "<script>var x = 1;</script><style>p{}</style><noscript>No JS</noscript><button>Go</button>"
               "<picture><source srcset=\"a.webp\">pic</picture><template><p>tpl</p></template>"
               "<svg><text>drawn</text></svg><video>film</video></body>"
            << "Kept shown";
        // The spaces inside the i element are the only ones between "and", "italic" and "world";
        // trimming each element by itself would join the words.
        QTest::newRow("text edges around inline elements are kept")
            << "<p>Hello <b>bold</b> and<i> italic </i>world, <code>x</code>.</p>" << "Hello bold and italic world, x.";
        // No-break spaces count as ordinary white space, so the mixed run between b and c shrinks
        // to one space.
        QTest::newRow("white space runs, tabs and no-break spaces")
            << "<p>a \t\n  b&nbsp;&nbsp; c</p>\n\n\n<div>\n   d   </div>" << "a b c\n\nd";
        QTest::newRow("table cells each on a line")
            << "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>30</td></tr></table>"
            << "Name\n\nAge\n\nAnn\n\n30";
        QTest::newRow("br and nested blocks keep one blank line")
            << "<div><div><p>One<br>Two</p></div></div><blockquote>Three</blockquote>" << "One\n\nTwo\n\nThree";
        // The digit of the tag gives seven # marks. An unknown tag is treated as inline, so
        // "Custom" follows "Deep" without a break.
        QTest::newRow("unknown heading-like and custom tags")
            << "<h7>Deep</h7><my-widget>Custom</my-widget>" << "####### DeepCustom";
        // The open b and i do not swallow the next paragraph, and the unfinished tag at the end
        // writes nothing.
        QTest::newRow("malformed markup")
            << "<p>Open <b>bold <i>both</p><p>next</b> <div" << "Open bold both\n\nnext";
        QTest::newRow("comments write nothing") << "<p>a<!-- hidden -->b</p>" << "ab";
        QTest::newRow("empty page") << "" << "";
    }
    void fromHtml()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(ReadableText::fromHtml(html), text);
    }

    // Within the depth limit the deepest text is read; past it the page ends where the nesting passed
    // the limit, with the mark. Markup that only looks deep to a naive count (optional end tags, end
    // tags that close inner elements too, self-closing svg parts) is read whole.
    void depthLimit_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text"); // the whole text, or with whole false its end without any cut
        QTest::addColumn<bool>("whole");
        // Taken from the class, so the rows follow when the limit or the mark changes.
        const int limit = ReadableText::kMaxDepth;
        const QString mark = ReadableText::kCutMark;
        QTest::newRow("just within") << QStringLiteral("<span>").repeated(limit - 1) + QStringLiteral("deep") << "deep" << true;
        QTest::newRow("200,000 spans")
            << QStringLiteral("<p>Top</p>") + QStringLiteral("<span>").repeated(200000) + QStringLiteral("deep")
                   + QStringLiteral("</span>").repeated(200000)
            << QStringLiteral("Top") + mark << true;
        QTest::newRow("400,000 divs, never closed")
            << QStringLiteral("<title>Page</title><p>Top</p>") + QStringLiteral("<div>").repeated(400000) + QStringLiteral("x")
            << QStringLiteral("Page\n\nTop") + mark << true;
        // With no text in front of the mark its leading white space goes as well, hence trimmed().
        QTest::newRow("nothing before the cut")
            << QStringLiteral("<div>").repeated(limit + 1) + QStringLiteral("x") << mark.trimmed() << true;
        // A new li ends the open p and li before it, so 6000 start tags without end tags stay only
        // a few levels deep.
        QTest::newRow("unclosed paragraphs and items")
            << QStringLiteral("<ul>") + QStringLiteral("<li><p>i").repeated(3000) + QStringLiteral("</ul><p>end") << "i\n\nend"
            << false;
        // Each </div> also closes the b and span inside it, which brings the depth back down after
        // every round.
        QTest::newRow("end tags closing inner elements")
            << QStringLiteral("<div><span><b>a</div>").repeated(3000) + QStringLiteral("<p>end") << "a\n\nend" << false;
        QTest::newRow("self-closing svg parts, script text")
            << QStringLiteral("<svg>") + QStringLiteral("<path/>").repeated(3000) + QStringLiteral("</svg><script>")
                   + QStringLiteral("<div>").repeated(3000) + QStringLiteral("</script><p>end")
            << "end" << true;
    }
    void depthLimit()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QFETCH(bool, whole);
        const QString got = ReadableText::fromHtml(html);
        // The repeated rows give long output, so only its end is compared, along with the absence
        // of any cut. The failure message is held to 200 characters.
        if (whole)
            QCOMPARE(got, text);
        else
            QVERIFY2(got.endsWith(text) && !got.contains(QStringLiteral("…[")), qPrintable(got.right(200)));
    }

    // Link targets come from one pass: a page of many nested links reads in linear time and keeps the
    // rule (a target only when the link's own text is neither empty nor the target).
    void nestedLinks()
    {
        QString html;
        for (int i = 0; i < 200; ++i)
            html += QStringLiteral("<div><a href=\"https://x.test/%1\">l%1 ").arg(i);
        // This address has no bracket before it and so does not add to the count of 200 below, one
        // for each link.
        html += QStringLiteral("<span> https://x.test/end </span>");
        const QString got = ReadableText::fromHtml(html);
        QVERIFY2(got.startsWith(QStringLiteral("l0")), qPrintable(got.left(200)));
        QCOMPARE(got.count(QStringLiteral("(https://x.test/")), 200);
    }

    // A cancelled token stops the work with OperationCancelled, also while it is in the middle of a page.
    void cancellation()
    {
        const auto token = CancellationToken::create();
        token->cancel();
        QVERIFY_THROWS_EXCEPTION(OperationCancelled,
                                 (void)ReadableText::fromHtml(QStringLiteral("<p>a</p>").repeated(100000), token));
        // A token that nobody cancels leaves the result as it is without one.
        QCOMPARE(ReadableText::fromHtml(QStringLiteral("<p>a</p>"), CancellationToken::create()), QStringLiteral("a"));
    }
};

QTEST_GUILESS_MAIN(TestReadableText)
#include "tst_readable_text.moc"
