/*
 * Follows tabular data from CSV text to a finished workbook. The first tests pin down the pieces:
 * splitting text into rows, deciding which fields become numbers, naming columns and cleaning
 * sheet titles. The later ones build whole workbooks with XlsxWriter::fromRows and read them back,
 * once through TextExtract::xlsx and once through openpyxl in a Python process. Where a reader
 * would hide a detail, such as how a number is spelled, the sheet XML is taken out of the archive
 * and searched directly.
 */
#include "core/formats/csv_reader.h"
#include "core/formats/text_extract.h"
#include "core/formats/xlsx_writer.h"
#include "core/formats/zip_archive.h"
#include "office_readback.h"
#include "temp_dir.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace kv;

namespace {

using Rows = QList<QStringList>;

// Every cell openpyxl reads: coordinate → [value, data type, bold], plus the sheet names and each row's cell count.
const char *kReadWorkbook = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
cells = {}
lengths = {}
for (r, c), cell in ws._cells.items():
    cells[cell.coordinate] = [cell.value, cell.data_type, bool(cell.font.b)]
    lengths[str(r)] = lengths.get(str(r), 0) + 1
print(json.dumps({"sheets": wb.sheetnames, "cells": cells, "lengths": lengths}))
)PY";

} // namespace

class TestXlsxWriter : public QObject {
    Q_OBJECT

private slots:
    void parseCsv_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Rows>("rows");
        // Inside quotes the comma and the line feed are content and a doubled quote stands for
        // one. The outer quotes vanish, leaving three fields in a single row.
        QTest::newRow("quoted comma, doubled quote and line break in one field")
            << QStringLiteral("a,\"x, \"\"y\"\"\nz\",b\n") << Rows{{"a", "x, \"y\"\nz", "b"}};
        // A line of commas holds only empty fields and is dropped like a blank line. Row numbers
        // in the workbook therefore count kept rows, not lines of the text.
        QTest::newRow("blank and comma-only lines give no row")
            << QStringLiteral("a,b\n\n,,\n1,2") << Rows{{"a", "b"}, {"1", "2"}};
        QTest::newRow("final line feed adds no row") << QStringLiteral("a\nb\n") << Rows{{"a"}, {"b"}};
        QTest::newRow("CR LF pairs end lines") << QStringLiteral("a,b\r\n1,2\r\n") << Rows{{"a", "b"}, {"1", "2"}};
        QTest::newRow("a lone CR is kept") << QStringLiteral("a\rb,c\n") << Rows{{"a\rb", "c"}};
        QTest::newRow("fields are not trimmed; empty fields kept in a row")
            << QStringLiteral(" a , ,c") << Rows{{" a ", " ", "c"}};
        // The quote after "ab" opens quoting, so the comma before "d" is content. The quote after
        // "d" closes it, and the next comma splits: "abc,de" and "f".
        QTest::newRow("a quote mid-field toggles quoting and is dropped")
            << QStringLiteral("ab\"c,d\"e,f") << Rows{{"abc,de", "f"}};
        // No closing quote is found, so the later line feed and comma stay inside the field and no
        // second row starts.
        QTest::newRow("an unclosed quote takes the rest") << QStringLiteral("a,\"b\nc,d") << Rows{{"a", "b\nc,d"}};
        QTest::newRow("a trailing comma ends with an empty field") << QStringLiteral("a,") << Rows{{"a", ""}};
        QTest::newRow("empty text") << QString() << Rows{};
    }
    void parseCsv()
    {
        QFETCH(QString, text);
        QFETCH(Rows, rows);
        // The kv:: prefix is needed because this slot has the same name and would hide the free
        // function inside the class.
        QCOMPARE(kv::parseCsv(text), rows);
    }

    void asNumber_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("number"); // null: stays text
        // Left null on purpose. A streamed "" would become an empty but non-null string, and
        // asNumber tells the two outcomes apart with isNull.
        const QString text;
        QTest::newRow("integer") << "42" << "42";
        QTest::newRow("decimal with blanks around") << " 3.50 " << "3.5";
        QTest::newRow("negative") << "-7" << "-7";
        QTest::newRow("leading plus") << "+7" << "7";
        QTest::newRow("no integer part") << ".5" << "0.5";
        QTest::newRow("zero point") << "0.25" << "0.25";
        QTest::newRow("zero") << "0" << "0";
        // The written form decides the output. A field with an exponent or a decimal point keeps
        // ".0" when its value is whole, while plain digits such as 42 stay without a fraction.
        QTest::newRow("exponent keeps .0") << "1e3" << "1000.0";
        QTest::newRow("negative exponent form keeps .0") << "-2E2" << "-200.0";
        QTest::newRow("integral decimal keeps .0") << "5.0" << "5.0";
        QTest::newRow("large exponent") << "1e20" << "1e+20";
        // A double holds any 15-digit decimal number faithfully, but not every longer one. From 16
        // digits on the field stays text, so long identifiers keep their last digits.
        QTest::newRow("15 significant digits") << "123456789012345" << "123456789012345";
        QTest::newRow("16-digit id") << "1234567890123456" << text;
        QTest::newRow("card number") << "4111111111111111111" << text;
        // Digits after the point count as well: this one has 17 significant digits.
        QTest::newRow("long fraction") << "0.12345678901234567" << text;
        // As a number this would become 7 and lose its zeros. A single zero, alone or before a
        // point, is still accepted above.
        QTest::newRow("leading zeros") << "007" << text;
        QTest::newRow("hex") << "0x1F" << text;
        QTest::newRow("thousands comma") << "1,000" << text;
        QTest::newRow("percent") << "12%" << text;
        QTest::newRow("NaN") << "NaN" << text;
        QTest::newRow("inf") << "inf" << text;
        QTest::newRow("Infinity") << "-Infinity" << text;
        // The value exceeds the range of a double and would turn into infinity, which a cell
        // cannot hold as a number.
        QTest::newRow("overflow") << "1e999" << text;
        QTest::newRow("empty") << "" << text;
        QTest::newRow("blank") << "   " << text;
        QTest::newRow("two signs") << "+-5" << text;
        QTest::newRow("two pluses") << "++5" << text;
        QTest::newRow("trailing letters") << "12abc" << text;
        QTest::newRow("sign only") << "-" << text;
    }
    void asNumber()
    {
        QFETCH(QString, field);
        QFETCH(QString, number);
        const std::optional<QString> got = XlsxWriter::asNumber(field);
        // On failure the message shows the number that was wrongly recognised. In the other branch
        // "<text>" stands in for a missing number, so a mismatch is readable there too.
        if (number.isNull())
            QVERIFY2(!got, qPrintable(got.value_or(QString())));
        else
            QCOMPARE(got.value_or(QStringLiteral("<text>")), number);
    }

    void columnLetters()
    {
        // Letters have no zero digit, so this is not plain base 26. One letter covers 0 to 25, two
        // letters cover the next 676 indexes up to 701, and 702 starts with AAA.
        const QList<QPair<int, QString>> cases{{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}};
        for (const auto &[index, letters] : cases)
            QCOMPARE(XlsxWriter::column(index), letters);
    }

    void sheetTitle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        // The slash and the colon each turn into a blank. The colon already had one after it, so
        // two remain in the middle, while the blank left by the question mark is trimmed.
        QTest::newRow("forbidden characters blanked, trailing one trimmed") << "Q3/Q4: sales?" << "Q3 Q4  sales";
        QTest::newRow("every forbidden character") << "a[b]c*d/e\\f?g:h" << "a b c d e f g h";
        QTest::newRow("40 characters cut to 31") << QString(40, u'x') << QString(31, u'x');
        QTest::newRow("empty") << "" << "Sheet1";
        QTest::newRow("only forbidden characters") << "/?*" << "Sheet1";
        QTest::newRow("control characters only") << QStringLiteral("\x01\x02") << "Sheet1";
        // The emoji takes two UTF-16 units, so the name has 32. Cutting at 31 would leave half a
        // pair, so the whole character goes and 30 remain.
        QTest::newRow("surrogate pair not cut") << QString(30, u'x') + QStringLiteral("\U0001F600") << QString(30, u'x');
        QTest::newRow("markup characters kept") << "R&D <\"x\">" << "R&D <\"x\">";
        QTest::newRow("apostrophes off both ends") << "'Q3' " << "Q3";
        QTest::newRow("inner apostrophe kept") << "Tom's" << "Tom's";
        // Blanks and apostrophes alternate here, so trimming has to continue until neither is left
        // at an end. Nothing remains and the default name applies.
        QTest::newRow("only apostrophes") << "' '" << "Sheet1";
        // The cut to 31 leaves 29 letters, a blank and an apostrophe. Trimming must therefore also
        // happen after the cut, not just before it.
        QTest::newRow("cut leaves no trailing apostrophe or blank") << QString(29, u'x') + QStringLiteral(" 'tail")
                                                                    << QString(29, u'x');
        QTest::newRow("Excel's own History") << "History" << "History 1";
        // The comparison comes after trimming and ignores case, but the suffix is added to the
        // name as it was typed.
        QTest::newRow("History in any case") << "  hISTORY " << "hISTORY 1";
        QTest::newRow("History as a part is fine") << "History 2024" << "History 2024";
    }
    void sheetTitle()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        QCOMPARE(XlsxWriter::sheetTitle(name), title);
    }

    // Within Excel's limits, read back with the app's own reader: over-long cells are cut and end with "…",
    // columns past XFD are left out, and the sheet name is one Excel takes.
    void limitsReadBack_data()
    {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QString>("sheetName");
        QTest::addColumn<QString>("text");

        const QString longest(XlsxWriter::kMaxCellLength, u'y');
        QTest::newRow("cell at the limit kept") << Rows{{"h"}, {longest}} << "S" << "## Sheet: S\nh\n" + longest;
        // The ellipsis counts towards the limit: one character fewer than the maximum is kept, so
        // the cell ends up exactly at the maximum.
        QTest::newRow("longer cell cut with an ellipsis")
            << Rows{{"h"}, {QString(40000, u'y')}} << "S"
            << "## Sheet: S\nh\n" + QString(XlsxWriter::kMaxCellLength - 1, u'y') + QChar(0x2026);
        QTest::newRow("header cell cut too")
            << Rows{{QString(XlsxWriter::kMaxCellLength + 1, u'h')}} << "S"
            << "## Sheet: S\n" + QString(XlsxWriter::kMaxCellLength - 1, u'h') + QChar(0x2026);
        // The cell is two units over the limit. Keeping the maximum minus one would end on the
        // first half of an emoji, so that half is dropped too and the result is one unit below the
        // limit.
        QTest::newRow("cut never halves a surrogate pair")
            << Rows{{QString(XlsxWriter::kMaxCellLength - 2, u'h') + QStringLiteral("\U0001F600\U0001F600")}} << "S"
            << "## Sheet: S\n" + QString(XlsxWriter::kMaxCellLength - 2, u'h') + QChar(0x2026);
        // Control characters are removed before the length is measured. Otherwise this cell would
        // be two over the limit and would be cut.
        QTest::newRow("control characters do not count")
            << Rows{{QString(XlsxWriter::kMaxCellLength, u'h') + QStringLiteral("\x01\x02")}} << "S"
            << "## Sheet: S\n" + QString(XlsxWriter::kMaxCellLength, u'h');

        QStringList wide;
        for (qsizetype i = 0; i < XlsxWriter::kMaxColumns + 20; ++i)
            wide << QStringLiteral("c");
        QTest::newRow("columns past XFD left out")
            << Rows{wide} << "S" << "## Sheet: S\n" + wide.mid(0, XlsxWriter::kMaxColumns).join(u'\t');

        QTest::newRow("reserved sheet name") << Rows{{"h"}} << "history" << "## Sheet: history 1\nh";
        // Brackets become blanks, giving two before "draft" and one after it. With the apostrophes
        // gone, that last blank is trimmed.
        QTest::newRow("sheet name in quotes") << Rows{{"h"}} << "'Q3 [draft]'" << "## Sheet: Q3  draft\nh";
    }
    void limitsReadBack()
    {
        QFETCH(Rows, rows);
        QFETCH(QString, sheetName);
        QFETCH(QString, text);
        const QByteArray bytes = XlsxWriter::fromRows(rows, sheetName);
        const std::optional<ExtractedText> read = TextExtract::xlsx(bytes);
        QVERIFY(read);
        // Comparing the sizes first gives a short, readable failure. The plain equality check
        // after it keeps texts of tens of thousands of characters out of the test log.
        QCOMPARE(read->text.size(), text.size());
        QVERIFY(read->text == text);

        // The last column written is XFD at most.
        const auto archive = ZipArchive::open(bytes);
        QVERIFY(archive);
        const QByteArray sheet = archive->read(QStringLiteral("xl/worksheets/sheet1.xml")).value_or(QByteArray());
        // Column XFD must appear exactly when the first row is wide enough, so both a missing last
        // column and one written without need fail here. This relies on every table entry having
        // at least one row.
        QCOMPARE(sheet.contains(R"(<c r="XFD1")"), rows.first().size() >= XlsxWriter::kMaxColumns);
        QVERIFY(!sheet.contains(R"(<c r="XFE1")"));
    }

    // The whole path a create_file call takes: CSV text in, a workbook Excel's own reader opens.
    void workbookReadsBackInOpenpyxl()
    {
        // Row 1 is the header, row 2 holds fields that become numbers and row 3 look-alikes that
        // must stay text. Row 4 is short and row 5 carries markup, quotes, a tab and a control
        // character. That literal is split before "char" because 'c' would be read as part of the
        // hex escape.
        QString csv = QStringLiteral("name,42,3.5\n"
                                     "a, 3.50 ,42,-7,+7,.5,1e3\n"
                                     "007,\"1,000\",12%,NaN,1e999,,1234567890123456\n"
                                     "short\n"
                                     "\"R&D <x> \"\"q\"\" it's\",\"tab\there\",bad\x01" "char\n");
        QStringList wide;
        // Row 6 gets 27 fields, one more than single letters can name, so its last cell lands in
        // AA6 and holds 26.
        for (int i = 0; i < 27; ++i)
            wide << QString::number(i);
        csv += wide.join(u',') + u'\n';
        for (int r = 7; r <= 10; ++r)
            csv += QStringLiteral("row%1,%1\n").arg(r);
        const QByteArray bytes = XlsxWriter::fromRows(kv::parseCsv(csv), QStringLiteral("Q3/Q4: sales?"));

        test::TempDir dir;
        const QString path = dir.write(QStringLiteral("book.xlsx"), bytes);
        // The order of the entries is compared as well. There is no shared strings part in the
        // list, so the cell texts have to be stored in the sheet itself.
        QCOMPARE(test::unzipListing(path),
                 (QStringList{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                              "xl/styles.xml", "xl/worksheets/sheet1.xml"}));

        const QJsonObject book = test::runPythonReader(QStringLiteral("openpyxl"), kReadWorkbook, path).toObject();
        // A Qt Test check that fails inside a helper returns only from that helper. This line ends
        // the test before the comparisons run on an incomplete result.
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(book["sheets"].toArray(), QJsonArray{"Q3 Q4  sales"});
        const QJsonObject cells = book["cells"].toObject();
        // The array follows the layout printed by the Python script: index 0 is the value, 1 the
        // data type and 2 the bold flag.
        auto cell = [&](const char *ref) { return cells[QLatin1String(ref)].toArray(); };

        // The header is bold text even where it looks like a number.
        for (const char *ref : {"A1", "B1", "C1"}) {
            QCOMPARE(cell(ref)[1].toString(), "s");
            QVERIFY2(cell(ref)[2].toBool(), ref);
        }
        QCOMPARE(cell("B1")[0].toString(), "42");

        const QList<QPair<const char *, double>> numbers{{"B2", 3.5}, {"C2", 42}, {"D2", -7}, {"E2", 7}, {"F2", 0.5},
                                                         {"G2", 1000}};
        for (const auto &[ref, value] : numbers) {
            QCOMPARE(cell(ref)[1].toString(), "n");
            QCOMPARE(cell(ref)[0].toDouble(), value);
            QVERIFY(!cell(ref)[2].toBool());
        }
        // F3 comes from an empty field between two commas. It is written as an empty text cell,
        // which keeps the long number in G3. In C5 the control character is gone and the text
        // around it closes up.
        const QList<QPair<const char *, QString>> texts{{"A2", "a"}, {"A3", "007"}, {"B3", "1,000"}, {"C3", "12%"},
                                                        {"D3", "NaN"}, {"E3", "1e999"}, {"F3", ""},
                                                        {"G3", "1234567890123456"},
                                                        {"A5", "R&D <x> \"q\" it's"}, {"B5", "tab\there"},
                                                        {"C5", "badchar"}};
        for (const auto &[ref, value] : texts) {
            QCOMPARE(cell(ref)[1].toString(), "s");
            QCOMPARE(cell(ref)[0].toString(), value);
        }

        // A short row has only its own cells; index 26 is column AA; row numbers follow the rows.
        const QJsonObject lengths = book["lengths"].toObject();
        QCOMPARE(lengths["4"].toInt(), 1);
        // The seven include the empty F3, so empty fields are counted as cells when they are part
        // of the row.
        QCOMPARE(lengths["3"].toInt(), 7);
        QCOMPARE(cell("AA6")[0].toDouble(), 26.0);
        QCOMPARE(cell("B10")[0].toDouble(), 10.0);

        // 1e3 is stored as 1000.0, integers without a fraction.
        const auto archive = ZipArchive::open(bytes);
        QVERIFY(archive);
        const QByteArray sheet = archive->read(QStringLiteral("xl/worksheets/sheet1.xml")).value_or(QByteArray());
        // Reading the value as a double cannot tell 1000 from 1000.0, so the spelling is checked
        // in the XML. It matches what asNumber returns for 1e3.
        QVERIFY(sheet.contains(R"(<c r="G2"><v>1000.0</v></c>)"));
        QVERIFY(sheet.contains(R"(<c r="C2"><v>42</v></c>)"));
        QVERIFY(sheet.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet )"));
        // No field in this CSV contains a line break, so a line feed found here could only come
        // from the markup.
        QVERIFY(!sheet.contains('\n'));
    }

    void emptyWorkbookStillOpens()
    {
        test::TempDir dir;
        // No rows and a null name are valid input: the title falls back to Sheet1 and the sheet
        // has no cells, yet openpyxl must still load the file.
        const QString path = dir.write(QStringLiteral("empty.xlsx"), XlsxWriter::fromRows({}, QString()));
        const QJsonObject book = test::runPythonReader(QStringLiteral("openpyxl"), kReadWorkbook, path).toObject();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(book["sheets"].toArray(), QJsonArray{"Sheet1"});
        QVERIFY(book["cells"].toObject().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestXlsxWriter)
#include "tst_xlsx_writer.moc"
