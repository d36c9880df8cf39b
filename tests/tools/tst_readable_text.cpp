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

        QTest::newRow("title, blank line, text")
            << "<html><head><title> A page </title></head><body><p>Some text.</p><p>More.</p></body></html>"
            << "A page\n\nSome text.\n\nMore.";
        QTest::newRow("text already begins with the title")
            << "<title>Release notes</title><div>Release notes for 2.0 are out.</div>"
            << "Release notes for 2.0 are out.";
        QTest::newRow("a first heading equal to the title still gets it")
            << "<title>Guide</title><h1>Guide</h1><p>Step one.</p>" << "Guide\n\n# Guide\n\nStep one.";
        QTest::newRow("no title, empty title")
            << "<title>  </title><p>Only text.</p>" << "Only text.";
        QTest::newRow("main wins over the rest of the body")
            << "<body><div>Cookie banner</div><main><p>The story.</p></main><div>Related</div></body>"
            << "The story.";
        QTest::newRow("a main inside a nav is not the root")
            << "<body><nav><main>Menu</main></nav><article><p>The article.</p></article><p>Outside.</p></body>"
            << "The article.";
        QTest::newRow("role main when there is no main or article")
            << "<body><div>Top</div><div role=\"main\"><p>Centre.</p></div><div role=\"Main\">Not it</div></body>"
            << "Centre.";
        QTest::newRow("headings and lists")
            << "<h2>Parts</h2><ul><li>One</li>\n\n<li>Two</li></ul><ol><li>Three</li></ol><h3>End</h3>"
            << "## Parts\n- One\n- Two\n- Three\n\n### End";
        QTest::newRow("links")
            << "<p>See <a href=\"https://example.org/docs\">the docs</a>, <a href=\"https://example.org/\">"
               "https://example.org/</a>, <a href=\"/local\">local</a>, <a href=\"mailto:a@b.c\">mail</a> and "
               "<a href=\"https://example.org/icon\"><img src=\"i.png\"></a>.</p>"
            << "See the docs (https://example.org/docs), https://example.org/, local, mail and .";
        QTest::newRow("pre keeps its line breaks, not its indentation")
            << "<pre>\nint main() {\n    return 0;\n}\n</pre>" << "int main() {\nreturn 0;\n}";
        QTest::newRow("pre writes its text, links inside get no brackets")
            << "<pre>see <a href=\"https://x.test/\">x</a>\n  done</pre>" << "see x\ndone";
        QTest::newRow("hidden parts and page furniture are absent")
            << "<body><header>Site header</header><nav>Menu</nav><p>Kept <span aria-hidden=\"true\">icon</span>"
               "<span aria-hidden=\"false\">shown</span><span hidden>secret</span></p><aside>Ads</aside>"
               "<form><label>Name</label><input value=\"x\"></form><footer>Footer</footer>"
               "<script>var x = 1;</script><style>p{}</style><noscript>No JS</noscript><button>Go</button>"
               "<picture><source srcset=\"a.webp\">pic</picture><template><p>tpl</p></template>"
               "<svg><text>drawn</text></svg><video>film</video></body>"
            << "Kept shown";
        QTest::newRow("text edges around inline elements are kept")
            << "<p>Hello <b>bold</b> and<i> italic </i>world, <code>x</code>.</p>" << "Hello bold and italic world, x.";
        QTest::newRow("white space runs, tabs and no-break spaces")
            << "<p>a \t\n  b&nbsp;&nbsp; c</p>\n\n\n<div>\n   d   </div>" << "a b c\n\nd";
        QTest::newRow("table cells each on a line")
            << "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>30</td></tr></table>"
            << "Name\n\nAge\n\nAnn\n\n30";
        QTest::newRow("br and nested blocks keep one blank line")
            << "<div><div><p>One<br>Two</p></div></div><blockquote>Three</blockquote>" << "One\n\nTwo\n\nThree";
        QTest::newRow("unknown heading-like and custom tags")
            << "<h7>Deep</h7><my-widget>Custom</my-widget>" << "####### DeepCustom";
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

    // Pages nest deeper than any recursive walk could follow on a worker thread's stack.
    void deepNestingIsWalked()
    {
        const int depth = 200000;
        QString html = QStringLiteral("<body>");
        html += QStringLiteral("<span>").repeated(depth) + QStringLiteral("deep") + QStringLiteral("</span>").repeated(depth);
        QCOMPARE(ReadableText::fromHtml(html), QStringLiteral("deep"));
    }
};

QTEST_GUILESS_MAIN(TestReadableText)
#include "tst_readable_text.moc"
