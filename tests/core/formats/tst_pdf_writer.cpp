#include "core/formats/pdf_writer.h"
#include "temp_dir.h"
#include "wait_task.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Runs a poppler tool on the PDF and returns what it printed.
QString poppler(const QString &tool, const QByteArray &pdf, QStringList extra = {})
{
    static TempDir dir;
    const QString path = dir.write(QStringLiteral("doc.pdf"), pdf);
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), extra << path << (tool == "pdftotext" ? QStringList{"-"} : QStringList{}));
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>").arg(tool, QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString infoField(const QString &info, const QString &field)
{
    const QRegularExpression re(QStringLiteral("^%1:[ \\t]*(.*)$").arg(field), QRegularExpression::MultilineOption);
    const auto m = re.match(info);
    return m.hasMatch() ? m.captured(1).trimmed() : QStringLiteral("<none>");
}

// pdftotext lines without the blank ones.
QStringList lines(const QString &text)
{
    QStringList out;
    for (const QString &l : text.split(QLatin1Char('\n')))
        if (!l.trimmed().isEmpty())
            out << l.trimmed();
    return out;
}

// Words of a page as pdftotext -bbox reports them, in points from the page's top left corner.
struct Word {
    QString text;
    QRectF box;
};

QList<QList<Word>> wordsByPage(const QByteArray &pdf)
{
    QList<QList<Word>> pages;
    const QRegularExpression word(QStringLiteral(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
    for (const QString &line : poppler("pdftotext", pdf, {"-bbox"}).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("<page ")))
            pages.append(QList<Word>());
        const auto m = word.match(line);
        if (m.hasMatch() && !pages.isEmpty())
            pages.last().append({m.captured(5), QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                                                       QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()))});
    }
    return pages;
}

// Page `page` (from 1) as a grey image, four pixels to the point.
QImage renderPage(const QByteArray &pdf, int page)
{
    static TempDir dir;
    const QString path = dir.write(QStringLiteral("render.pdf"), pdf);
    const QString out = dir.filePath(QStringLiteral("page"));
    QProcess p;
    p.start(QStandardPaths::findExecutable(QStringLiteral("pdftoppm")),
            {"-r", "288", "-gray", "-singlefile", "-f", QString::number(page), "-l", QString::number(page), path, out});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return QImage(out + QStringLiteral(".pgm"));
}

// How many separate stretches of ink a scan across the image meets between two points (in points, along one
// axis). Rules are grey, so any pixel darker than the white page counts.
int inkRuns(const QImage &image, QPointF from, QPointF to)
{
    const int steps = int(4 * std::max(std::abs(to.x() - from.x()), std::abs(to.y() - from.y())));
    int runs = 0;
    bool inInk = false;
    for (int i = 0; i <= steps; ++i) {
        const QPointF at = from + (to - from) * (qreal(i) / steps);
        const bool ink = qGray(image.pixel(int(at.x() * 4), int(at.y() * 4))) < 245;
        runs += ink && !inInk ? 1 : 0;
        inInk = ink;
    }
    return runs;
}

} // namespace

class TestPdfWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *tool : {"pdfinfo", "pdftotext", "pdffonts", "pdftoppm"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    }

    void titleOnceAndDocumentInformation_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<std::optional<QString>>("title");
        QTest::addColumn<QString>("infoTitle");
        QTest::addColumn<QStringList>("firstLines");

        QTest::newRow("title equal to the first heading")
            << "# Quarterly Report\n\nSales rose." << std::optional<QString>(" quarterly REPORT ")
            << "quarterly REPORT" << QStringList{"Quarterly Report", "Sales rose."};
        QTest::newRow("title added above another heading")
            << "# Figures\n\nSales rose." << std::optional<QString>("Quarterly Report")
            << "Quarterly Report" << QStringList{"Quarterly Report", "Figures", "Sales rose."};
        QTest::newRow("blank title adds no line") << "Sales rose." << std::optional<QString>("   ")
                                                   << "" << QStringList{"Sales rose."};
        QTest::newRow("no title") << "Sales rose." << std::optional<QString>() << ""
                                  << QStringList{"Sales rose."};
    }

    void titleOnceAndDocumentInformation()
    {
        QFETCH(QString, markdown);
        QFETCH(std::optional<QString>, title);
        QFETCH(QString, infoTitle);
        QFETCH(QStringList, firstLines);

        const QByteArray pdf = waitTask(PdfWriter::fromMarkdown(markdown, title));
        const QString info = poppler("pdfinfo", pdf);
        QCOMPARE(infoField(info, "Page size"), QStringLiteral("595 x 842 pts (A4)"));
        QCOMPARE(infoField(info, "Title"), infoTitle);
        QCOMPARE(lines(poppler("pdftotext", pdf)), firstLines);
    }

    void contentReadsBack()
    {
        const QString markdown = QStringLiteral(
            "## Steps\n\n"
            "1. first\n2. second **bold**\n3. third\n\n"
            "- apple\n- pear\n\n"
            "Between the lists.\n\n"
            "1. again\n2. more\n\n"
            "| Name | `Qty` |\n|---|---|\n| apples | 3 |\n| pears | 12 |\n\n"
            "```\nint main() { return a < b && c; }\n```\n\n"
            "Привет, мир. Γειά σου κόσμε. Tom's \"quote\".\n");
        const QByteArray pdf = PdfWriter::build(markdown, std::nullopt);
        const QStringList text = lines(poppler("pdftotext", pdf, {"-layout"}));
        const QStringList expected{
            "Steps",
            "1. first", "2. second bold", "3. third",
            "apple", "pear", // bullets are drawn discs, not text
            "Between the lists.",
            "1. again", "2. more",
            "Name Qty", "apples 3", "pears 12",
            "int main() { return a < b && c; }",
            "Привет, мир. Γειά σου κόσμε. Tom's \"quote\".",
        };
        QStringList simplified;
        for (const QString &l : text)
            simplified << l.simplified();
        QCOMPARE(simplified, expected);
    }

    // Control characters other than tab and line breaks are dropped from body, code and title alike.
    void controlCharactersDropped_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("text");
        QTest::newRow("paragraph") << QStringLiteral("one\x01two\x07 three\x1b[0m four\x0b five\x0c six")
                                   << QStringList{"Report", "onetwo three[0m four five six"};
        QTest::newRow("code box") << QStringLiteral("```\nx\x02y\n```")
                                  << QStringList{"Report", "xy"};
        QTest::newRow("line breaks kept") << QStringLiteral("a\r\nb\n\nc") << QStringList{"Report", "a", "b", "c"};
    }
    void controlCharactersDropped()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, text);
        const QByteArray pdf = PdfWriter::build(markdown, QStringLiteral("Re\x01port"));
        QStringList simplified;
        for (const QString &l : lines(poppler("pdftotext", pdf)))
            simplified << l.simplified();
        QCOMPARE(simplified, text);
        QCOMPARE(infoField(poppler("pdfinfo", pdf), "Title"), QStringLiteral("Report"));
    }

    void embedsOnlyLiberationFonts()
    {
        const QByteArray pdf = PdfWriter::build(
            QStringLiteral("# Head\n\nplain **bold** *italic* ***both*** `code` **`bold code`**\n\nКириллица\n"),
            QStringLiteral("Title"));
        const QStringList rows = poppler("pdffonts", pdf).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
        QVERIFY2(rows.size() >= 4, qPrintable(rows.join('\n')));
        QSet<QString> families;
        for (const QString &row : rows) {
            const QStringList cols = row.simplified().split(QLatin1Char(' '));
            QVERIFY2(cols.first().contains(QLatin1String("Liberation")), qPrintable(row));
            // name type encoding emb sub uni object id: emb is the fifth column from the end
            QCOMPARE(cols.at(cols.size() - 5), QStringLiteral("yes"));
            // a subset tag ("ABCDEF+") may precede the name
            families << cols.first().section(QLatin1Char('+'), -1).section(QLatin1Char('-'), 0, 0);
        }
        QCOMPARE(families, (QSet<QString>{"LiberationSans", "LiberationMono"}));
    }

    // Hundreds of code boxes and tables, of varying heights so that they fall across page ends, laid out in
    // several pieces: the document reads back whole and in order, every page but the last is filled to near its
    // bottom margin and starts at its top one, and the distance from one kind of line to the next is the same
    // wherever the two meet on one page, so nothing is shifted where one piece continues another.
    void manyCodeBoxesAndTablesFlowWithoutGaps()
    {
        QString markdown;
        QStringList expected;
        for (int i = 0; i < 400; ++i) {
            markdown += QStringLiteral("## Section s%1\n\n").arg(i);
            expected << QStringLiteral("s%1").arg(i);
            if (i % 2) {
                markdown += QStringLiteral("Text p%1 before the figures.\n\n").arg(i);
                expected << QStringLiteral("p%1").arg(i);
            }
            if (i % 3 != 1) {
                markdown += QStringLiteral("| Key | Value |\n|---|---|\n");
                for (int r = 0; r < 1 + i % 6; ++r) {
                    markdown += QStringLiteral("| t%1x%2 | some value |\n").arg(i).arg(r);
                    expected << QStringLiteral("t%1x%2").arg(i).arg(r);
                }
                markdown += QLatin1Char('\n');
            }
            // Sections differ in which of table, code box and closing text they have, so the layout's runs
            // end on a table or on a code box, and are followed by text or by another frame.
            if (i % 3 != 2) {
                markdown += QStringLiteral("```\n");
                for (int l = 0; l < 1 + i % 11; ++l) {
                    markdown += QStringLiteral("c%1x%2 = run()\n").arg(i).arg(l);
                    expected << QStringLiteral("c%1x%2").arg(i).arg(l);
                }
                markdown += QStringLiteral("```\n\n");
            }
            if (i % 4 == 0) {
                markdown += QStringLiteral("Closing a%1 here.\n\n").arg(i);
                expected << QStringLiteral("a%1").arg(i);
            }
        }
        // A long stretch of frames with no text between them.
        for (int i = 0; i < 300; ++i) {
            markdown += QStringLiteral("```\nk%1 = 1\n```\n\n| Key |\n|---|\n| u%1 |\n\n").arg(i);
            expected << QStringLiteral("k%1").arg(i) << QStringLiteral("u%1").arg(i);
            if (i % 3 == 0) {
                markdown += QStringLiteral("| Key |\n|---|\n| v%1 |\n\n").arg(i);
                expected << QStringLiteral("v%1").arg(i);
            }
        }

        const QByteArray pdf = PdfWriter::build(markdown, std::nullopt);
        const QList<QList<Word>> pages = wordsByPage(pdf);
        QVERIFY(pages.size() > 20);

        const QRegularExpression token(QStringLiteral("^[spctaukv]\\d+(x\\d+)?$"));
        QStringList found;
        QHash<QString, qreal> steps; // first letters of two tokens in a row, and the distance between their tops
        for (int page = 0; page < pages.size(); ++page) {
            const QList<Word> &words = pages.at(page);
            QVERIFY2(!words.isEmpty(), qPrintable(QStringLiteral("page %1 is empty").arg(page + 1)));
            // Each token starts a line of its own: top to bottom is reading order.
            QList<Word> tokens;
            qreal top = 1e9, bottom = 0;
            for (const Word &w : words) {
                if (token.match(w.text).hasMatch())
                    tokens << w;
                top = std::min(top, w.box.top());
                bottom = std::max(bottom, w.box.bottom());
            }
            std::stable_sort(tokens.begin(), tokens.end(),
                             [](const Word &a, const Word &b) { return a.box.top() < b.box.top(); });
            for (int i = 0; i < tokens.size(); ++i) {
                found << tokens.at(i).text;
                if (i == 0)
                    continue;
                const QString kind = tokens.at(i - 1).text.left(1) + tokens.at(i).text.left(1);
                const qreal step = tokens.at(i).box.top() - tokens.at(i - 1).box.top();
                const qreal usual = steps.value(kind, step);
                steps.insert(kind, usual);
                QVERIFY2(qAbs(step - usual) < 0.3, qPrintable(QStringLiteral("page %1: %2 to %3 is %4 points, elsewhere %5")
                                                                .arg(page + 1)
                                                                .arg(tokens.at(i - 1).text, tokens.at(i).text)
                                                                .arg(step)
                                                                .arg(usual)));
            }
            // The text area runs from 48 to 794 points; a table whose rows do not fit below its header moves to
            // the next page whole, leaving up to some 50 points empty.
            QVERIFY2(top >= 47 && top < 60, qPrintable(QStringLiteral("page %1 starts at %2").arg(page + 1).arg(top)));
            QVERIFY2(bottom <= 795, qPrintable(QStringLiteral("page %1 ends at %2").arg(page + 1).arg(bottom)));
            if (page + 1 < pages.size())
                QVERIFY2(bottom > 700, qPrintable(QStringLiteral("page %1 ends at %2").arg(page + 1).arg(bottom)));
        }
        QCOMPARE(found, expected);
    }

    // Every cell of a table is ruled, and a table that goes on over a page break is ruled on both pages, the
    // repeated header row included: scanned down the first column beside the text, from above the header to the
    // foot of the page, a page shows a rule above and below every row on it (a row before a page break reaches
    // down to the break); across a row, one before, between and after the columns.
    void tableRulesFrameEveryCellOnEveryPage()
    {
        QString markdown = QStringLiteral("Lead text.\n\n| Key | Value | More |\n|---|---|---|\n");
        for (int r = 0; r < 70; ++r)
            markdown += QStringLiteral("| r%1 | value | more |\n").arg(r);
        const QByteArray pdf = PdfWriter::build(markdown, std::nullopt);
        const QList<QList<Word>> pages = wordsByPage(pdf);
        QCOMPARE(pages.size(), 2);
        const QRegularExpression row(QStringLiteral("^r\\d+$"));
        for (int page = 0; page < pages.size(); ++page) {
            const QImage image = renderPage(pdf, page + 1);
            QVERIFY(!image.isNull());
            QList<Word> rows, keys;
            for (const Word &w : pages.at(page)) {
                if (row.match(w.text).hasMatch())
                    rows << w;
                if (w.text == QLatin1String("Key"))
                    keys << w;
            }
            QCOMPARE(keys.size(), 1);
            QVERIFY(rows.size() > 10);
            const qreal x = std::max(keys.first().box.right(), rows.last().box.right()) + 6;
            QCOMPARE(inkRuns(image, QPointF(x, keys.first().box.top() - 6), QPointF(x, 835)), rows.size() + 2);
            // Across a row just below its text, within the cells' padding.
            const qreal y = rows.at(rows.size() / 2).box.bottom() + 1.5;
            QCOMPARE(inkRuns(image, QPointF(40, y), QPointF(560, y)), 4);
        }
    }

    void longDocumentFlowsOverPages()
    {
        QString markdown;
        for (int i = 0; i < 200; ++i)
            markdown += QStringLiteral("Paragraph %1 with some words to fill the line.\n\n").arg(i);
        markdown += QStringLiteral("```\n") + QStringLiteral("code line\n").repeated(150) + QStringLiteral("```\n");
        const QByteArray pdf = PdfWriter::build(markdown, std::nullopt);
        QVERIFY(infoField(poppler("pdfinfo", pdf), "Pages").toInt() >= 5);
        const QString text = poppler("pdftotext", pdf);
        QVERIFY(text.contains(QLatin1String("Paragraph 199 with")));
        QCOMPARE(text.count(QLatin1String("code line")), 150);
    }
};

QTEST_MAIN(TestPdfWriter)
#include "tst_pdf_writer.moc"
