/*
 * Feeds hand-built byte arrays to the text extraction functions and compares the result with exact
 * strings. Office files are assembled in memory from small XML parts, so the tests need no sample
 * documents on disk. Input takes one of three routes: it yields text, it yields an empty optional
 * when the container is not the expected kind, or it throws when a part is broken or inflates too
 * far. The final cases cover that last route with highly compressed archives, then check the
 * extension lists.
 */
#include "core/formats/text_extract.h"
#include "core/formats/zip_archive.h"
#include "zip_writer.h"

#include <QTest>

using namespace kv;
using kv::test::makeZip;
using kv::test::makeZipBomb;

// The 64-bit type carries into products such as 256 * MiB. Qt Test checks the type of every
// streamed value, so a plain int would not fit the qint64 column in inflationLimits_data.
constexpr qint64 MiB = 1024 * 1024;

namespace {

// The declaration has to be the very first bytes of an XML document, so the body is appended after
// it. The body goes in unescaped, which lets a test pass broken markup or bad bytes.
QByteArray xml(const char *body)
{
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + body;
}

QByteArray sheetXml(const char *rows)
{
    return xml("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>")
        + rows + "</sheetData></worksheet>";
}

// Three sheets whose entries sort as sheet1, sheet10, sheet2; the workbook names them in another order.
QByteArray workbook()
{
    // The parts cover several lookups at once. Targets are given both relative to xl/ and as an
    // absolute path, and shared string 1 is split into the runs "on" and "e". Cell A3 asks for
    // string 7 of a table that ends at 4, and A4 holds "x" where an index belongs.
    return makeZip({
        {"[Content_Types].xml", xml("<Types/>")},
        {"xl/workbook.xml",
         xml(R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
             R"(<sheet name="Costs" sheetId="1" r:id="rId1"/><sheet name="Plan" sheetId="2" r:id="rId2"/>)"
             R"(<sheet name="Notes" sheetId="3" r:id="rId3"/></sheets></workbook>)")},
        {"xl/_rels/workbook.xml.rels",
         xml(R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
             R"(<Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/>)"
             R"(<Relationship Id="rId3" Target="worksheets/sheet10.xml"/></Relationships>)")},
        {"xl/sharedStrings.xml",
         xml(R"(<sst><si><t>zero</t></si><si><r><t>on</t></r><r><t>e</t></r></si><si><t>two</t></si>)"
             R"(<si><t>three</t></si><si><t>four</t></si></sst>)")},
        {"xl/worksheets/sheet2.xml", sheetXml(R"(<row r="1"><c r="A1" t="s"><v>2</v></c></row>)")},
        {"xl/worksheets/sheet1.xml",
         sheetXml(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>12.5</v></c></row>)"
                  R"(<row r="2"><c r="B2" t="s"><v>1</v></c><c r="D2" t="inlineStr"><is><t>in</t><t>line</t></is></c></row>)"
                  R"(<row r="3"><c r="A3" t="s"><v>7</v></c><c r="B3"/></row>)"
                  R"(<row r="4"><c r="A4" t="s"><v>x</v></c><c r="B4" t="s"><v>4</v></c></row>)")},
        {"xl/worksheets/sheet10.xml", sheetXml(R"(<row r="1"><c r="A1" t="str"><v>ten</v></c></row>)")},
    });
}

// Both prefixes are declared here because the paragraphs passed in use a: names. An element
// without a prefix, such as a bare p, therefore lies outside the drawing namespace.
QByteArray slideXml(const char *paragraphs)
{
    return xml(R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
               R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)")
        + paragraphs + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data runs before its partner and
// fills the table, so the column names there must match the QFETCH names exactly.
class TestTextExtract : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clampAtTheLimit()
    {
        const ExtractedText exact{QString(40000, QLatin1Char('x')), false};
        QCOMPARE(exact.clamp(), exact);
        // One character over the limit is enough to cut. The result is 40000 characters plus a
        // 13-character marker: a line feed, the ellipsis and the 11 characters of "[truncated]",
        // which gives 40013.
        const ExtractedText over = ExtractedText{QString(40001, QLatin1Char('x')), false}.clamp();
        QVERIFY(over.truncated);
        QCOMPARE(over.text.size(), 40013);
        QCOMPARE(over.text, QString(40000, QLatin1Char('x')) + QStringLiteral("\n\u2026[truncated]"));
    }

    void looksBinary_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("binary");
        QTest::newRow("empty") << QByteArray() << false;
        // Seven of these 17 bytes are control characters, far more than a tenth. The answer false
        // therefore needs at least six of them to be exempt from the count.
        QTest::newRow("text") << QByteArray("hello\tworld\r\n\f\v\a\b") << false;
        // The length is passed explicitly because a QByteArray built from a plain C string ends at
        // the first NUL. One NUL among seven bytes is enough for true.
        QTest::newRow("nul") << QByteArray("abc\0def", 7) << true;
        QTest::newRow("utf16") << QByteArray("h\0i\0", 4) << true;
        QByteArray tenth(8000, 'a');
        // Fills offsets 0, 10, up to 7990 with control bytes, alternating 0x01 and 0x1b. That is
        // exactly 800 of 8000, a tenth, which still counts as text.
        for (int i = 0; i < 800; ++i)
            tenth[i * 10] = char(i % 2 ? 0x1b : 0x01);
        QTest::newRow("800 of 8000 control") << tenth << false;
        QByteArray more = tenth;
        // Offset 1 still held an 'a', so this adds a control byte instead of replacing one. The
        // count becomes 801 and tips the result.
        more[1] = 0x1f;
        QTest::newRow("801 of 8000 control") << more << true;
        QTest::newRow("line breaks never count") << QByteArray(8000, '\n') << false;
        QTest::newRow("del counts as text") << QByteArray(100, '\x7f') << false;
        // The NUL sits at index 8000, the first byte past the sampled 8000, so it has no effect.
        QTest::newRow("nul after the sample") << QByteArray(8000, 'a') + QByteArray(1, '\0') << false;
        QTest::newRow("mostly control") << QByteArray("\x02\x03\x04zz") << true;
    }
    void looksBinary()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, binary);
        QCOMPARE(TextExtract::looksBinary(bytes), binary);
    }

    void plainText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty is text") << QByteArray() << QString(QLatin1String(""));
        // Only the first byte order mark is dropped. The second is content and comes out as
        // U+FEFF.
        QTest::newRow("one mark removed") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFhi") << QStringLiteral("\uFEFFhi");
        // The literal is split because a hex escape takes as many hex digits as follow, and 'b' is
        // one.
        QTest::newRow("malformed replaced") << QByteArray("a\xFF" "b") << QStringLiteral("a\uFFFDb");
        QTest::newRow("utf8") << QByteArray("gr\xC3\xBC\xC3\x9F") << QStringLiteral("gr\u00FC\u00DF");
    }
    void plainText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const auto r = TextExtract::plain(bytes);
        QVERIFY(r.has_value());
        // QCOMPARE treats a null and an empty QString as equal, so the first table row needs this
        // separate check that empty input gives a non-null string.
        QVERIFY(!r->text.isNull());
        QCOMPARE(r->text, text);
        QVERIFY(!r->truncated);
        QVERIFY(!TextExtract::plain(QByteArray("h\0i\0", 4)));
    }

    void spreadsheetSheetsRowsAndCells()
    {
        const auto r = TextExtract::extract(QStringLiteral("XLSX"), workbook());
        QVERIFY(r.has_value());
        // Sheets follow entry name order, so sheet10 (Notes) comes before sheet2 (Plan), while the
        // headings use workbook names. Row 2 has cells B2 and D2 but gives "one\tinline", as gaps
        // in the references are not filled. Row 3 has only unresolved or empty cells and gives no
        // line. Row 4 keeps its leading tab because "four" follows an empty cell.
        QCOMPARE(r->text, QStringLiteral("## Sheet: Costs\n"
                                         "zero\t12.5\n"
                                         "one\tinline\n"
                                         "\tfour\n"
                                         "\n"
                                         "## Sheet: Notes\n"
                                         "ten\n"
                                         "\n"
                                         "## Sheet: Plan\n"
                                         "two"));
        QVERIFY(!r->truncated);
        // xlsm goes through the same reader
        QCOMPARE(TextExtract::extract(QStringLiteral("xlsm"), workbook()), r);
    }

    void spreadsheetWithoutWorkbookUsesEntryNames()
    {
        const auto r = TextExtract::xlsx(makeZip({{"xl/worksheets/sheet1.xml",
                                                   sheetXml(R"(<row><c t="inlineStr"/><c><v>1</v></c></row>)")}}));
        QVERIFY(r.has_value());
        // With no workbook part to supply a name, the entry path becomes the heading. The inline
        // cell without content still takes a place, hence the tab before 1.
        QCOMPARE(r->text, QStringLiteral("## Sheet: xl/worksheets/sheet1.xml\n\t1"));
    }

    void brokenContainers_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QByteArray>("bytes");
        // Separates two outcomes: false means the bytes are not a usable container or lack the
        // main part, giving an empty optional; true means a part was found but could not be
        // parsed.
        QTest::addColumn<bool>("throws");
        QTest::newRow("xlsx not a zip") << "xlsx" << QByteArray("plain words, no archive") << false;
        QTest::newRow("pptx not a zip") << "pptx" << QByteArray("PK but not really") << false;
        QTest::newRow("docx without document") << "docx" << makeZip({{"word/styles.xml", xml("<w:styles/>")}}) << false;
        QTest::newRow("xlsx bad utf8")
            << "xlsx" << makeZip({{"xl/worksheets/sheet1.xml", sheetXml("<row><c><v>\xff</v></c></row>")}}) << true;
        QTest::newRow("docx bad xml") << "docx" << makeZip({{"word/document.xml", xml("<w:document><w:p>")}}) << true;
    }
    void brokenContainers()
    {
        QFETCH(QString, ext);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, throws);
        try {
            const auto r = TextExtract::extract(ext, bytes);
            QVERIFY(!throws);
            QVERIFY(!r.has_value());
        } catch (const std::exception &e) {
            QVERIFY2(throws, e.what());
            // The message has to name the part that failed, not just say that extraction failed.
            QVERIFY(QByteArray(e.what()).contains(".xml"));
        }
    }

    void presentationSlidesInNumberOrder()
    {
        const QByteArray bytes = makeZip({
            {"ppt/slides/slide10.xml", slideXml("<a:p><a:r><a:t>Ten</a:t></a:r></a:p>")},
            {"ppt/slides/slide2.xml", slideXml("<a:p><a:r><a:t>  </a:t></a:r></a:p>")},
            {"ppt/slides/slide1.xml",
             slideXml("<a:p><a:r><a:t>Hello </a:t></a:r><a:r><a:t>world</a:t></a:r></a:p>"
                      "<a:p><a:r><a:t> second</a:t></a:r></a:p><p>not drawing text</p>")},
            {"ppt/slides/_rels/slide1.xml.rels", xml("<Relationships/>")},
            {"ppt/slides/slideLayout1.xml", slideXml("<a:p><a:t>layout</a:t></a:p>")},
        });
        const auto r = TextExtract::pptx(bytes);
        QVERIFY(r.has_value());
        // Slides are ordered by number, so 10 follows 2. Runs join without a separator, paragraphs
        // take a line each, and the leading blank of " second" survives. Slide 2 holds only blanks
        // and keeps just its heading. The layout, the relationship part and the unprefixed p
        // contribute nothing.
        QCOMPARE(r->text, QStringLiteral("## Slide 1\nHello world\n second\n\n## Slide 2\n\n## Slide 10\nTen"));
    }

    void wordParagraphsAnywhere()
    {
        const QByteArray bytes = makeZip({{"word/document.xml",
            xml(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                R"(<w:p><w:r><w:t>First</w:t></w:r><w:r><w:t xml:space="preserve"> line</w:t></w:r></w:p>)"
                R"(<w:p/>)"
                R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Cell &amp; <![CDATA[data]]></w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
                R"(<w:p><w:r><w:t>Last</w:t></w:r></w:p><w:p/><w:p/></w:body></w:document>)")}});
        const auto r = TextExtract::extract(QStringLiteral("docx"), bytes);
        QVERIFY(r.has_value());
        // The empty paragraph in the middle gives a blank line, while the two at the end leave no
        // trace. Table cell paragraphs are read like others, and the entity and CDATA pieces join
        // into one text.
        QCOMPARE(r->text, QStringLiteral("First line\n\nCell & data\nLast"));
    }

    // Archives a few hundred kilobytes large whose one entry inflates far past any real document part
    // stop with an extraction error at the entry limit, before the inflated bytes are held.
    void inflationLimits_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<qint64>("inflated");
        QTest::addColumn<bool>("declaredSizeLies");
        QTest::newRow("docx 256 MiB") << "docx" << "word/document.xml" << 256 * MiB << false;
        QTest::newRow("xlsx 1 GiB") << "xlsx" << "xl/worksheets/sheet1.xml" << 1024 * MiB << false;
        QTest::newRow("pptx 256 MiB") << "pptx" << "ppt/slides/slide1.xml" << 256 * MiB << false;
        QTest::newRow("docx 256 MiB declared as 4 KB") << "docx" << "word/document.xml" << 256 * MiB << true;
    }
    void inflationLimits()
    {
        QFETCH(QString, ext);
        QFETCH(QString, entry);
        QFETCH(qint64, inflated);
        QFETCH(bool, declaredSizeLies);
        QByteArray bytes = makeZipBomb({{entry, inflated, xml("<w:document><w:body><w:p><w:r><w:t>")}});
        // Confirms that the input itself stays small, so the failure expected below comes from
        // inflation and not from the size of the archive.
        QVERIFY2(bytes.size() < 2 * MiB, qPrintable(QString::number(bytes.size())));
        if (declaredSizeLies) {
            // The uncompressed size in the local header (offset 22) and the central directory entry (offset 24).
            const qsizetype central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
            // Offset 22 is only meaningful if a local header opens the file. The second test also
            // catches lastIndexOf returning -1, which would send the later write to a wrong place.
            QVERIFY(bytes.startsWith(QByteArray("PK\x03\x04", 4)) && central > 0);
            // Zip fields are little-endian, so these bytes read as 0x1000, or 4096.
            const char small[4] = {0x00, 0x10, 0x00, 0x00};
            // Four bytes replace four, so the archive keeps its length and the central offset
            // found above stays valid for the next line.
            bytes.replace(22, 4, small, 4);
            bytes.replace(central + 24, 4, small, 4);
        }
        try {
            const auto r = TextExtract::extract(ext, bytes);
            QFAIL(qPrintable(QStringLiteral("extracted %1 characters").arg(r ? r->text.size() : -1)));
        } catch (const TextExtractError &e) {
            // With a false declared size any TextExtractError passes. Otherwise the full message
            // is compared, including the entry name and the 64 MB limit.
            if (!declaredSizeLies)
                QCOMPARE(QString::fromUtf8(e.what()), entry + QStringLiteral(" in the archive inflates to more than 64 MB"));
        }
    }

    // Entries within their own limit still stop once the archive's reads together pass 256 MiB.
    void archiveLimit()
    {
        QList<kv::test::BombEntry> entries;
        for (int i = 1; i <= 5; ++i)
            entries.append({QStringLiteral("part%1.xml").arg(i), 60 * MiB, {}});
        // All reads go through this one opened archive. Four parts of 60 MiB make 240 MiB and fit;
        // the fifth would bring the total to 300 MiB, though each part alone stays below the 64 MB
        // entry limit.
        const std::optional<ZipArchive> zip = ZipArchive::open(makeZipBomb(entries));
        QVERIFY(zip);
        for (int i = 1; i <= 4; ++i)
            QCOMPARE(zip->read(QStringLiteral("part%1.xml").arg(i))->size(), 60 * MiB);
        QVERIFY_THROWS_EXCEPTION(ZipLimitError, (void)zip->read(QStringLiteral("part5.xml")));
    }

    void extensionSets()
    {
        // Extensions come without a dot and match in any case. docx belongs to this set even
        // though extract also reads it, so the two are not exclusive.
        for (const char *e : {"pdf", "DOC", "docx", "rtf", "rtfd", "html", "Htm", "webarchive"})
            QVERIFY2(TextExtract::needsNative(QString::fromLatin1(e)), e);
        for (const char *e : {"xlsx", "txt", "", "png"})
            QVERIFY2(!TextExtract::needsNative(QString::fromLatin1(e)), e);
        for (const char *e : {"png", "JPG", "jpeg", "gif", "webp", "bmp", "heic", "tiff", "tif"})
            QVERIFY2(TextExtract::isImage(QString::fromLatin1(e)), e);
        for (const char *e : {"svg", "pdf", ""})
            QVERIFY2(!TextExtract::isImage(QString::fromLatin1(e)), e);
    }
};

QTEST_GUILESS_MAIN(TestTextExtract)
#include "tst_text_extract.moc"
