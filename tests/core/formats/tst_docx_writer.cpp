/*
 * Checks that the .docx files built by DocxWriter open in python-docx and show the expected
 * content. A test builds the bytes from Markdown or from blocks, and readBack stores them in a
 * temporary file and runs the Python script above on it. The script prints JSON with the body
 * elements, paragraphs, runs, tables and page size, and the assertions work on that. What the
 * reader hides, such as escaping and line feeds in the XML, is checked on the raw archive entry.
 */
#include "core/formats/docx_writer.h"
#include "core/formats/zip_archive.h"
#include "office_readback.h"
#include "temp_dir.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace kv;

namespace {

// What python-docx sees: the body's element names, every paragraph (style id, text, numbering instance and each
// run's children and flags) and every table's cells with whether all their runs are bold.
const char *kReadDocument = R"PY(
import json, sys, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
def local(tag): return tag.split('}')[1]
def runs(p):
    out = []
    for r in p.runs:
        parts = [[local(c.tag), c.text or ''] for c in r._r if local(c.tag) != 'rPr']
        out.append({"parts": parts, "b": bool(r.bold), "i": bool(r.italic), "font": r.font.name})
    return out
paras = []
for p in d.paragraphs:
    pPr = p._p.pPr
    num = pPr.numPr.numId.val if pPr is not None and pPr.numPr is not None else 0
    paras.append({"style": p.style.style_id, "text": p.text, "numId": num, "runs": runs(p)})
tables = [[[{"text": c.text, "bold": all(r.bold for p in c.paragraphs for r in p.runs)} for c in row.cells]
           for row in t.rows] for t in d.tables]
section = d.sections[0]
print(json.dumps({"body": [local(e.tag) for e in d.element.body], "paragraphs": paras, "tables": tables,
                  "page": [section.page_width, section.page_height, section.left_margin]}))
)PY";

// The entries every document must have, in archive order. The listing is compared as a list, so a
// changed order fails as well as a missing part.
const QStringList kEntries{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                           "word/document.xml", "word/styles.xml", "word/numbering.xml"};

// Returns what the Python script reports for the document and, if entries is given, also fills in
// the names of the archive entries. Callers test currentTestFailed afterwards, because a failed
// check in a helper ends only the helper and not the test.
QJsonObject readBack(const QByteArray &bytes, QStringList *entries = nullptr)
{
    // Has to live until the function returns, since both the listing and the Python process read
    // the file from this directory.
    test::TempDir dir;
    const QString path = dir.write(QStringLiteral("doc.docx"), bytes);
    if (entries)
        *entries = test::unzipListing(path);
    return test::runPythonReader(QStringLiteral("docx"), kReadDocument, path).toObject();
}

QString styleOf(const QJsonValue &paragraph) { return paragraph["style"].toString(); }

// Row and column count from 0, and row 0 is the header. An index out of range gives an empty
// object, which reads as empty text and not bold.
QJsonObject cell(const QJsonArray &rows, int row, int column)
{
    return rows.at(row).toArray().at(column).toObject();
}

} // namespace

class TestDocxWriter : public QObject {
    Q_OBJECT

private slots:
    void markdownDocumentReadsBackInPythonDocx()
    {
        // One document holds all the constructs, and the paragraph numbers used below follow from
        // their order here.
        const QString markdown = QStringLiteral(
            "# Report\n\n"
            "Plain **bold *both*** and `code`.\n\n"
            "#### Deep\n\n"
            "1. one\n2. two\n\n"
            "between\n\n"
            "1. three\n2. four\n\n"
            "- bullet\n\n"
            "Line one  \nline two\n\n"
            "```\ncode1\n\ncode3\n```\n\n"
            "| Name | *Qty* |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n"
            "A & B < C > D \"E\" it's\n");
        QStringList entries;
        const QByteArray bytes = DocxWriter::fromMarkdown(markdown, QStringLiteral("Quarterly"));
        const QJsonObject doc = readBack(bytes, &entries);
        // Without this check a failed Python run would go on with an empty object and bury the
        // real cause under later failures.
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(entries, kEntries);

        const QJsonArray paras = doc["paragraphs"].toArray();
        QStringList styles;
        for (const QJsonValue &p : paras)
            styles << styleOf(p) + u':' + p["text"].toString();
        // The title comes first, the fourth-level heading comes out as Heading3, and list items
        // are Normal paragraphs that only their numbering sets apart. The code block gives one
        // paragraph for each line, the blank one included.
        QCOMPARE(styles, (QStringList{"Title:Quarterly", "Heading1:Report", "Normal:Plain bold both and code.",
                                      "Heading3:Deep", "Normal:one", "Normal:two", "Normal:between", "Normal:three",
                                      "Normal:four", "Normal:bullet", "Normal:Line one\nline two", "Code:code1",
                                      "Code:", "Code:code3",
                                      // the empty paragraph after the table
                                      "Normal:", "Normal:A & B < C > D \"E\" it's"}));

        // Both ordered lists on instance 2 (one continuing sequence), the bullet on instance 1.
        QList<int> numIds;
        // Paragraphs 4 and 5 are "one" and "two", 7 and 8 are "three" and "four", and 9 is the
        // bullet.
        for (int i : {4, 5, 7, 8, 9})
            numIds << paras[i]["numId"].toInt();
        QCOMPARE(numIds, (QList<int>{2, 2, 2, 2, 1}));
        // Paragraph 6 is "between", and the script reports 0 for a paragraph without numbering.
        // Numbering must not leak into the text between two lists.
        QCOMPARE(paras[6]["numId"].toInt(), 0);

        // Emphasis: bold, bold italic, code in Courier New.
        const QJsonArray inline_ = paras[2]["runs"].toArray();
        // The runs of this paragraph are "Plain ", "bold ", "both", " and ", "code" and ".". Run 2
        // lies inside both kinds of emphasis, so it must carry both flags, and run 4 is the code.
        QCOMPARE(inline_[1]["b"].toBool(), true);
        QCOMPARE(inline_[2]["b"].toBool(), true);
        QCOMPARE(inline_[2]["i"].toBool(), true);
        QCOMPARE(inline_[4]["font"].toString(), "Courier New");

        // A hard break is a run of its own: empty text, break, empty text.
        const QJsonArray broken = paras[10]["runs"].toArray();
        const QJsonArray expectedBreak{QJsonArray{"t", ""}, QJsonArray{"br", ""}, QJsonArray{"t", ""}};
        bool found = false;
        // The position of the break among the runs is left open. It is enough that one run holds
        // exactly these three parts.
        for (const QJsonValue &r : broken)
            found = found || r["parts"].toArray() == expectedBreak;
        QVERIFY2(found, "no run holding empty text, a break and empty text");

        // Three code lines, the middle one an empty text element, each in one code run.
        QCOMPARE(paras[12]["runs"].toArray().at(0)["parts"].toArray(), (QJsonArray{QJsonArray{"t", ""}}));
        QCOMPARE(paras[13]["runs"].toArray().at(0)["font"].toString(), "Courier New");

        // The header row is bold although the Markdown header is not; body rows are not.
        const QJsonArray rows = doc["tables"].toArray()[0].toArray();
        // One header row and two body rows; the dashed Markdown line gives no row of its own.
        QCOMPARE(rows.size(), 3);
        QCOMPARE(cell(rows, 0, 0)["text"].toString(), "Name");
        QVERIFY(cell(rows, 0, 0)["bold"].toBool());
        QVERIFY(cell(rows, 0, 1)["bold"].toBool());
        QCOMPARE(cell(rows, 2, 1)["text"].toString(), "2");
        QVERIFY(!cell(rows, 1, 0)["bold"].toBool());

        // A4 with one-inch margins (EMU).
        QCOMPARE(doc["page"].toArray(), (QJsonArray{7560310, 10692130, 914400}));

        // Markup characters escaped, the apostrophe as written.
        const auto archive = ZipArchive::open(bytes);
        QVERIFY(archive);
        // If the entry cannot be read, the empty array makes the checks below fail.
        const QByteArray xml = archive->read(QStringLiteral("word/document.xml")).value_or(QByteArray());
        QVERIFY(xml.contains("A &amp; B &lt; C &gt; D &quot;E&quot; it's"));
        QVERIFY(xml.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )"));
        // Paragraphs and hard breaks are elements of their own, so even with a code block and a
        // broken line in the text no line feed may end up in the XML.
        QVERIFY(!xml.contains('\n'));
    }

    void titleParagraph_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("styles");
        QTest::newRow("no title") << "text" << QString() << QStringList{"Normal"};
        // A title of blanks counts as no title, otherwise the document would start with an empty
        // Title paragraph.
        QTest::newRow("blank title") << "text" << "  " << QStringList{"Normal"};
        QTest::newRow("title kept untrimmed") << "text" << " Notes " << QStringList{"Title: Notes ", "Normal"};
        // For the comparison both texts are trimmed and their case is ignored, so "  my notes "
        // equals "My Notes". The title paragraph is then left out, as the heading already shows
        // it.
        QTest::newRow("first heading equals title, any case and blanks")
            << "# My Notes\n\ntext" << "  my notes " << QStringList{"Heading1", "Normal"};
        QTest::newRow("first heading differs") << "# Other\n" << "Notes" << QStringList{"Title:Notes", "Heading1"};
    }
    void titleParagraph()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, title);
        QFETCH(QStringList, styles);
        const QJsonObject doc = readBack(DocxWriter::fromMarkdown(markdown, title));
        QVERIFY(!QTest::currentTestFailed());
        QStringList got;
        // A Title paragraph is recorded with its text, so the row with " Notes " can show that its
        // blanks survive. The others are recorded by style alone.
        for (const QJsonValue &p : doc["paragraphs"].toArray())
            got << (styleOf(p) == "Title" ? "Title:" + p["text"].toString() : styleOf(p));
        QCOMPARE(got, styles);
    }

    // Empty input without a title still gives all six entries. The body then holds just the
    // section properties, without even an empty paragraph.
    void emptyDocumentHasEveryPart()
    {
        QStringList entries;
        const QJsonObject doc = readBack(DocxWriter::fromMarkdown(QString(), QString()), &entries);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(entries, kEntries);
        QCOMPARE(doc["body"].toArray(), QJsonArray{"sectPr"});
    }

    // Characters XML cannot hold are dropped, so the document still opens.
    void forbiddenCharactersAreDropped()
    {
        // Mixes characters XML 1.0 forbids, namely U+0001, a lone high surrogate, U+FFFF and
        // U+000B, with two that must survive: a tab and an emoji stored as a proper surrogate
        // pair. Dropping all surrogates one by one would lose the emoji too.
        const QString dirty = QStringLiteral("a") + QChar(0x0001) + QStringLiteral("b") + QChar(0xD800)
            + QStringLiteral("c") + QChar(0xFFFF) + QChar(0x000B) + QStringLiteral("\U0001F600\td");
        // The same text goes in as title, paragraph, code and table cell, so each of these ways
        // into the document has to filter it. The second table row holds nothing but a lone low
        // surrogate.
        const QList<Block> blocks{ParagraphBlock{{Span{dirty, true}}}, CodeBlock{dirty},
                                  TableBlock{{{{Span{dirty}}}, {{Span{QChar(0xDC00)}}}}}};
        const QJsonObject doc = readBack(DocxWriter::fromBlocks(blocks, dirty));
        QVERIFY(!QTest::currentTestFailed());
        const QString clean = QStringLiteral("abc\U0001F600\td");
        const QJsonArray paras = doc["paragraphs"].toArray();
        QCOMPARE(paras[0]["style"].toString(), "Title");
        // Paragraph 0 is the title, 1 the paragraph block and 2 the code line.
        for (int i : {0, 1, 2})
            QCOMPARE(paras[i]["text"].toString(), clean);
        const QJsonArray rows = doc["tables"].toArray()[0].toArray();
        QCOMPARE(cell(rows, 0, 0)["text"].toString(), clean);
        // A cell whose whole text was dropped stays in the table as an empty cell, so the rows
        // keep their shape.
        QCOMPARE(cell(rows, 1, 0)["text"].toString(), "");
    }
};

QTEST_GUILESS_MAIN(TestDocxWriter)
#include "tst_docx_writer.moc"
