#include "core/formats/pdf_writer.h"
#include "temp_dir.h"
#include "wait_task.h"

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

} // namespace

class TestPdfWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *tool : {"pdfinfo", "pdftotext", "pdffonts"})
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
