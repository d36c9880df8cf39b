/*
 * Checks that CreateFileTool turns a file name and text into one stored attachment, and that a
 * refused call stores nothing. The data functions supply rows for creates and refusals, which
 * compare the attachment folder before and after each call as well as the returned ToolResult.
 * Stored files are read back from disk and, for docx and xlsx, opened as zip archives to look at
 * the XML inside. The tests look into the folder through an AttachmentService of their own,
 * separate from the one the tool owns, so both must resolve to the same rootDir.
 */
#include "core/formats/zip_archive.h"
#include "core/state/attachment_service.h"
#include "tools/files/create_file_tool.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

using namespace kv;
using kv::test::waitTask;

namespace {

// Sorted by name, so two listings of an unchanged folder compare equal.
QStringList storedFiles(AttachmentService &service)
{
    return QDir(service.rootDir()).entryList(QDir::Files, QDir::Name);
}

// Gives a marker text instead of stopping when the archive or the entry is missing; the callers'
// contains checks then fail on that text.
QString zipEntry(const QByteArray &bytes, const QString &entry)
{
    const auto zip = ZipArchive::open(bytes);
    if (!zip)
        return QStringLiteral("<not a zip>");
    return QString::fromUtf8(zip->read(entry).value_or("<no entry>"));
}

// The fixed part of the success message, from just after the byte count up to the optional note.
const QString kCreated =
    QStringLiteral(" bytes). It is attached to your reply for the user to save or open. Do not repeat its contents.");

} // namespace

class TestCreateFile : public QObject {
    Q_OBJECT
private slots:
    void definition()
    {
        // No service is needed here, since only the name and the parameters are asked for and
        // nothing is stored.
        CreateFileTool tool(nullptr);
        QCOMPARE(tool.name(), QStringLiteral("create_file"));
        // Compares the dumped text, so the order of the keys counts as well as the wording.
        QCOMPARE(QString::fromStdString(tool.parameters().dump()),
                 QStringLiteral(R"({"type":"object","properties":{"filename":{"type":"string","description":"File name )"
                                R"(with extension, e.g. sales-q3.csv, report.docx, summary.pdf, budget.xlsx"},"content":)"
                                R"({"type":"string","description":"The full file content: text for text formats, )"
                                R"(Markdown for docx/pdf, CSV for xlsx"},"title":{"type":"string","description":)"
                                R"("Optional document title for docx/pdf"}},"required":["filename","content"]})"));
    }

    void creates_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("finalName");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("mime");
        // "text": the content's UTF-8 bytes; "docx", "xlsx", "pdf": a document of that kind
        QTest::addColumn<QString>("format");

        // The xlsx check later searches the sheet for the 1200 in this text, and the docx check
        // searches for the list item "one" of the Markdown below, so changing either text means
        // changing its check.
        const QString csv = QStringLiteral("item,cost\nrent,1200\nfood,350.5\n");
        const QString markdown = QStringLiteral("# Plan\n\n- one\n- two\n");
        // Only the last part of the path survives. The content has 17 characters but 20 UTF-8
        // bytes, as Ü takes two and € three, so this row also shows that the reported size counts
        // bytes.
        QTest::newRow("parent steps and folders dropped")
            << "../../reports/notes.txt" << "first line\nÜber €" << "notes.txt" << "" << "text/plain" << "text";
        // The outer blanks are trimmed, then a:b\c.txt becomes a_b_c.txt. The backslash is
        // replaced rather than taken as a folder separator, unlike the slashes in the row above.
        QTest::newRow("colon and backslash become underscores")
            << "  a:b\\c.txt " << "x" << "a_b_c.txt" << "" << "text/plain" << "text";
        QTest::newRow("Pages as a Word document")
            << "plan.pages" << markdown << "plan.docx"
            << " Pages has no open format; wrote a .docx, which Pages opens directly."
            << "application/vnd.openxmlformats-officedocument.wordprocessingml.document" << "docx";
        QTest::newRow("Numbers as a workbook")
            << "costs.numbers" << csv << "costs.xlsx"
            << " Numbers has no open format; wrote an .xlsx, which Numbers opens directly."
            << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" << "xlsx";
        // The old ending is recognised whatever its case and simply gains an x, so the capitals
        // stay: OLD.DOC gives OLD.DOCx. No note is expected, in contrast to the Pages and Numbers
        // rows.
        QTest::newRow("old Word name in capitals")
            << "OLD.DOC" << markdown << "OLD.DOCx" << ""
            << "application/vnd.openxmlformats-officedocument.wordprocessingml.document" << "docx";
        QTest::newRow("old Excel name") << "t.xls" << csv << "t.xlsx" << ""
                                        << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                        << "xlsx";
        // Without an extension the Markdown mark stays in the file as typed, and the type falls
        // back to the generic binary one.
        QTest::newRow("no extension written verbatim") << "summary" << "# not rendered\n" << "summary" << ""
                                                       << "application/octet-stream" << "text";
        QTest::newRow("csv written verbatim") << "sales-q3.csv" << csv << "sales-q3.csv" << "" << "text/csv" << "text";
        QTest::newRow("markdown written verbatim") << "notes.md" << markdown << "notes.md" << "" << "text/markdown"
                                                   << "text";
        QTest::newRow("pdf") << "summary.pdf" << markdown << "summary.pdf" << "" << "application/pdf" << "pdf";
        // Exactly the limit is still accepted; the last row of refusals_data has one character
        // more.
        QTest::newRow("largest content accepted")
            << "big.txt" << QString(CreateFileTool::maxContentLength, QLatin1Char('a')) << "big.txt" << ""
            << "text/plain" << "text";
    }

    void creates()
    {
        QFETCH(QString, filename);
        QFETCH(QString, content);
        QFETCH(QString, finalName);
        QFETCH(QString, note);
        QFETCH(QString, mime);
        QFETCH(QString, format);

        AttachmentService service(nullptr);
        // Earlier rows may have left files in the folder, so the test compares against this
        // listing instead of expecting an empty folder.
        const QStringList before = storedFiles(service);
        CreateFileTool tool(std::make_shared<AttachmentService>(nullptr));
        const ToolArgs args{{"filename", filename.toStdString()}, {"content", content.toStdString()}};
        const ToolResult result = waitTask(tool.execute(args, ToolContext{}));

        QVERIFY2(!result.isError, qPrintable(result.content));
        // Has to come before first(), which must not be called on an empty list.
        QCOMPARE(result.files.size(), 1);
        const ProducedFile file = result.files.first();
        QCOMPARE(file.filename, finalName);
        QCOMPARE(file.mime, mime);
        // fromString gives a null id for malformed text, so this checks the format as well as the
        // presence of an id.
        QVERIFY(!QUuid::fromString(file.id).isNull());
        // The path is relative to rootDir and begins with the id, not with the file name the user
        // sees.
        QVERIFY(file.path.startsWith(file.id));

        // one new file, inside the attachments folder, holding exactly the reported bytes
        const QStringList after = storedFiles(service);
        QCOMPARE(after.size(), before.size() + 1);
        QVERIFY(after.contains(file.path));
        QFile stored(service.rootDir() + QLatin1Char('/') + file.path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray bytes = stored.readAll();
        QCOMPARE(qint64(bytes.size()), file.size);
        // Built from the bytes read back from disk. The first row gives "Created notes.txt (20
        // bytes)." and so on; a note brings its own leading space.
        QCOMPARE(result.content,
                 QStringLiteral("Created ") + finalName + QStringLiteral(" (") + QString::number(bytes.size()) + kCreated
                     + note);

        if (format == QLatin1String("text")) {
            QCOMPARE(bytes, content.toUtf8());
        } else if (format == QLatin1String("docx")) {
            // The item must be a text of its own, without the "- " in front, which shows that the
            // Markdown was rendered and not copied in.
            QVERIFY(zipEntry(bytes, "word/document.xml").contains(QLatin1String("<w:t xml:space=\"preserve\">one</w:t>"))
                    || zipEntry(bytes, "word/document.xml").contains(QLatin1String(">one</w:t>")));
        } else if (format == QLatin1String("xlsx")) {
            // A number that is stored as such sits in the sheet's XML itself, while text cells may
            // be kept in a separate shared table, so the check looks for 1200 and not for "rent".
            QVERIFY(zipEntry(bytes, "xl/worksheets/sheet1.xml").contains(QLatin1String("1200")));
        } else {
            // Only the signature at the start is checked for a PDF; its contents are not read
            // back.
            QVERIFY(bytes.startsWith("%PDF-"));
        }
    }

    // The sheet takes the file name without its extension, budget.xlsx giving "budget", and a
    // title passed along does not replace it.
    void sheetNamedAfterTheFile()
    {
        CreateFileTool tool(std::make_shared<AttachmentService>(nullptr));
        const ToolResult result = waitTask(tool.execute(
            ToolArgs{{"filename", "budget.xlsx"}, {"content", "a,b\n1,2\n"}, {"title", "ignored"}}, ToolContext{}));
        QVERIFY2(!result.isError, qPrintable(result.content));
        AttachmentService service(nullptr);
        QFile stored(service.rootDir() + QLatin1Char('/') + result.files.first().path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY2(zipEntry(stored.readAll(), "xl/workbook.xml").contains(QLatin1String("name=\"budget\"")),
                 "sheet not named budget");
    }

    void refusals_data()
    {
        // The arguments are kept as raw JSON, so a row can leave a key out altogether, which the
        // typed columns of creates_data cannot express.
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("no filename") << R"({"content":"x"})" << "Error: filename is required";
        QTest::newRow("blank filename") << R"({"filename":"  ","content":"x"})" << "Error: filename is required";
        // Dropping the folder part leaves an empty name, which is refused just like a missing one.
        QTest::newRow("folder only") << R"({"filename":"reports/","content":"x"})" << "Error: filename is required";
        // The content is plain ASCII, so characters and bytes agree and the row is over the limit
        // by exactly one in either count.
        QTest::newRow("one character over 2 MB")
            << QStringLiteral(R"({"filename":"big.txt","content":"%1"})")
                   .arg(QString(CreateFileTool::maxContentLength + 1, QLatin1Char('a')))
            << "Error: content is larger than 2 MB";
    }

    void refusals()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, error);
        AttachmentService service(nullptr);
        const QStringList before = storedFiles(service);
        CreateFileTool tool(std::make_shared<AttachmentService>(nullptr));
        const ToolResult result = waitTask(tool.execute(ToolArgs::parse(arguments.toStdString()), ToolContext{}));
        QVERIFY(result.isError);
        QCOMPARE(result.content, error);
        QVERIFY(result.files.isEmpty());
        // Equal listings show that a refused call left no file behind, not even an empty one.
        QCOMPARE(storedFiles(service), before);
    }
};

QTEST_MAIN(TestCreateFile)
#include "tst_create_file.moc"
