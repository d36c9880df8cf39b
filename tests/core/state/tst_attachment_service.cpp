/*
 * Imports attachments into a data folder of the test's own and checks the stored copy, kind, MIME
 * type, extracted text, size limit, deletion and refusal of foreign names. One service and one
 * named method channel are shared between the tests; the host's handler sits at the other end of
 * that channel and takes part in text extraction. Since one test replaces the handler, it is
 * registered again before each test. Imports and deletions are tasks, and waitTask runs them to
 * the end and passes on their exceptions.
 */
#include "core/state/attachment_service.h"
#include "core/platform/native_bridge.h"
#include "native_bridge.h" // the host's handler
#include "test_env.h"
#include "wait_task.h"
#include "zip_writer.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;

namespace {

// Looked up by name on each call, so a test that swaps the handler acts on the same channel that
// the host's handler was registered with.
MethodChannel &nativeChannel()
{
    return MethodChannel::named(QString::fromLatin1(kNativeChannelName));
}

QByteArray jpegBytes()
{
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpg");
    return out;
}

// Three paragraphs, the middle one empty, in an archive with no other part. Joined by line breaks
// they read "Quarterly\n\nreport": the empty paragraph leaves the blank line.
QByteArray docxBytes()
{
    return test::makeZip({{"word/document.xml",
                           "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Quarterly</w:t></w:r></w:p><w:p/>"
                           "<w:p><w:r><w:t>report</w:t></w:r></w:p></w:body></w:document>"}});
}

} // namespace

class TestAttachmentService : public QObject {
    Q_OBJECT
    QTemporaryDir m_src;
    std::unique_ptr<AttachmentService> m_service;

    // Truncate drops the content of an earlier file of the same name. The file is flushed and
    // closed when f goes out of scope, so the caller can import the path at once.
    QString sourceFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_src.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return path;
    }
    PendingAttachment importBytes(const QByteArray &bytes, const QString &name, bool extract = true)
    {
        return test::waitTask(m_service->importBytes(bytes, name, extract));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Must run before the service is made, because the storage root lies under XDG_DATA_HOME.
        // The application name is part of that root too, and Qt's standard data path would also
        // include an organization name, so that is emptied.
        test::isolateHome();
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
        QCoreApplication::setOrganizationName(QString());
        host::NativeBridge::registerWith(nativeChannel());
        // This NativeBridge is the calling side of the channel; host::NativeBridge, registered
        // above, is the side that answers.
        m_service = std::make_unique<AttachmentService>(std::make_shared<NativeBridge>());
    }

    // hostErrorsAndAbsentHost ends with no handler on the channel. Without this, later tests would
    // run as if there were no host.
    void init() { host::NativeBridge::registerWith(nativeChannel()); }

    void storedInTheDataFolder()
    {
        const QString root = m_service->rootDir();
        QCOMPARE(root, QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/korvane/attachments"));
        QVERIFY(QFileInfo(root).isDir());
    }

    // The limit is inclusive: 50 * 1024 * 1024 = 52428800 bytes are imported, 52428801 are
    // refused.
    void sizeLimitAtExactlyOneByte()
    {
        const QString exact = m_src.filePath(QStringLiteral("exact.bin"));
        const QString over = m_src.filePath(QStringLiteral("over.bin"));
        {
            // Resizing gives the files their length without writing the content. The inner scope
            // closes both before the import reads them.
            QFile a(exact), b(over);
            QVERIFY(a.open(QIODevice::WriteOnly) && a.resize(AttachmentService::maxFileBytes));
            QVERIFY(b.open(QIODevice::WriteOnly) && b.resize(AttachmentService::maxFileBytes + 1));
        }
        const PendingAttachment ok = test::waitTask(m_service->importFile(exact));
        QCOMPARE(ok.sizeBytes, 52428800);
        QCOMPARE(QFileInfo(ok.path).size(), 52428800);
        QCOMPARE(ok.name, QStringLiteral("exact.bin"));
        test::waitTask(m_service->deleteStored(ok.storedPath));
        QVERIFY(!QFile::exists(ok.path));
        // Caught by hand because the message is checked as well as the type. QFAIL leaves the test
        // when nothing is thrown.
        try {
            (void)test::waitTask(m_service->importFile(over));
            QFAIL("imported a file over the limit");
        } catch (const std::invalid_argument &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("over.bin is larger than 50 MB."));
        }
        // content held in memory has no limit
        const PendingAttachment big = importBytes(QByteArray(AttachmentService::maxFileBytes + 1, 'a'), "big.txt", false);
        QCOMPARE(big.sizeBytes, 52428801);
        test::waitTask(m_service->deleteStored(big.storedPath));
    }

    // std::invalid_argument, thrown for a file that is too large, is not a std::runtime_error, so
    // the two failures can be told apart by type.
    void missingSourceFails()
    {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 test::waitTask(m_service->importFile(m_src.filePath(QStringLiteral("gone.txt")))));
    }

    // The stored name is the id plus the extension in lower case, relative to the root, while the
    // shown name keeps its capitals. The bytes are copied unchanged, not encoded again.
    void photoIsAnImageWithoutText()
    {
        const QByteArray jpeg = jpegBytes();
        const PendingAttachment p = test::waitTask(m_service->importFile(sourceFile(QStringLiteral("Photo.JPG"), jpeg)));
        QCOMPARE(p.storedPath, p.id + QStringLiteral(".jpg"));
        QVERIFY(QUuid::fromString(p.id).version() == QUuid::Random);
        QCOMPARE(p.kind, QStringLiteral("image"));
        QVERIFY(p.isImage());
        QCOMPARE(p.mime, QStringLiteral("image/jpeg"));
        QCOMPARE(p.name, QStringLiteral("Photo.JPG"));
        // An image has neither text nor error, so missing text alone does not mean that extraction
        // failed.
        QVERIFY(!p.extractedText && !p.error && !p.truncated);
        QCOMPARE(p.path, m_service->rootDir() + QLatin1Char('/') + p.storedPath);
        QFile stored(p.path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), jpeg);
    }

    void kindsMimesAndTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("suffix"); // of the stored name after the id
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QVariant>("text"); // invalid: no text
        QTest::addColumn<QVariant>("error");
        // An invalid QVariant means that the optional must be empty; a valid one gives the
        // expected text or the start of the error.
        const QVariant none;
        const QString noText = QStringLiteral("Could not read text from this file type.");
        QTest::newRow("makefile") << "Makefile" << QByteArray("all:\n\techo hi\n") << "" << "file"
                                  << "application/octet-stream" << QVariant("all:\n\techo hi\n") << none;
        // The MIME type follows the %PDF- start, yet the bytes come back as plain text. The
        // "damaged pdf" row has the same start but a .pdf name, and gets an error instead.
        QTest::newRow("signature wins") << "notes" << QByteArray("%PDF-1.4\n") << "" << "file" << "application/pdf"
                                        << QVariant("%PDF-1.4\n") << none;
        QTest::newRow("csv") << "Data.CSV" << QByteArray("a,b\n1,2\n") << ".csv" << "file" << "text/csv"
                             << QVariant("a,b\n1,2\n") << none;
        // The length is given because QByteArray would otherwise stop at the zero byte and hold
        // just "ab". That byte is what sets this row apart from readable text.
        QTest::newRow("nul in text") << "dump.txt" << QByteArray("ab\0cd", 5) << ".txt" << "file" << "text/plain" << none
                                     << QVariant(noText);
        // The bytes are no picture, so kind and MIME type can come from the name alone.
        QTest::newRow("image by extension only") << "scan.heic" << QByteArray("not really heic") << ".heic" << "image"
                                                 << "image/heif" << none << none;
        // Capitals are lowered and the other characters dropped: "T-X_T" becomes "txt", which then
        // also gives text/plain.
        QTest::newRow("odd extension filtered") << "a.T-X_T" << QByteArray("x") << ".txt" << "file" << "text/plain"
                                                << QVariant("x") << none;
        QTest::newRow("trailing dot") << "name." << QByteArray("x") << "" << "file" << "application/octet-stream"
                                      << QVariant("x") << none;
        // A dot at the very start does not begin an extension, so the stored name is the bare id.
        QTest::newRow("leading dot") << ".env" << QByteArray("A=1") << "" << "file" << "application/octet-stream"
                                     << QVariant("A=1") << none;
        QTest::newRow("docx falls back to own reader") << "r.docx" << docxBytes() << ".docx" << "file"
            << "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
            << QVariant("Quarterly\n\nreport") << none;
        // The byte 0xff is never valid in UTF-8, so the sheet cannot be parsed. The row gives the
        // fixed start of the message and leaves the parser's own words open.
        QTest::newRow("broken spreadsheet")
            << "s.xlsx" << test::makeZip({{"xl/worksheets/sheet1.xml", "<worksheet>\xff</worksheet>"}}) << ".xlsx" << "file"
            << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" << none
            << QVariant("Text extraction failed: ");
        // A readable archive that is no document counts as a type without text, not as a failed
        // extraction.
        QTest::newRow("zip content, zip name") << "a.zip" << test::makeZip({{"a", "b"}}) << ".zip" << "file"
                                               << "application/zip" << none << QVariant(noText);
        QTest::newRow("damaged pdf") << "d.pdf" << QByteArray("%PDF-1.4 garbage") << ".pdf" << "file" << "application/pdf"
                                     << none << QVariant(noText);
    }
    void kindsMimesAndTexts()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, suffix);
        QFETCH(QString, kind);
        QFETCH(QString, mime);
        QFETCH(QVariant, text);
        QFETCH(QVariant, error);
        const PendingAttachment p = importBytes(bytes, name);
        QCOMPARE(p.storedPath, p.id + suffix);
        QCOMPARE(p.kind, kind);
        QCOMPARE(p.mime, mime);
        QCOMPARE(p.sizeBytes, bytes.size());
        QCOMPARE(p.extractedText.has_value(), text.isValid());
        if (text.isValid())
            QCOMPARE(*p.extractedText, text.toString());
        QCOMPARE(p.error.has_value(), error.isValid());
        if (error.isValid())
            QVERIFY2(p.error->startsWith(error.toString()), qPrintable(*p.error));
        QVERIFY(!p.truncated);
    }

    void pdfTextComesFromTheHost()
    {
        const QString path = m_src.filePath(QStringLiteral("two pages.pdf"));
        {
            // The painter is declared after the writer and so destroyed first, which ends the
            // painting and completes the PDF before the import. The second page stays empty, and
            // therefore no "page 2" heading may appear in the text.
            QPdfWriter writer(path);
            QPainter painter(&writer);
            painter.drawText(QPointF(200, 400), QStringLiteral("Invoice total"));
            writer.newPage();
        }
        const PendingAttachment p = test::waitTask(m_service->importFile(path));
        QCOMPARE(p.mime, QStringLiteral("application/pdf"));
        QVERIFY(p.extractedText);
        QVERIFY2(p.extractedText->startsWith(QStringLiteral("--- page 1 ---\n")), qPrintable(*p.extractedText));
        QVERIFY(p.extractedText->contains(QStringLiteral("Invoice total")));
        QVERIFY(!p.extractedText->contains(QStringLiteral("page 2")));
        QVERIFY(!p.error);
    }

    // An error from the host is final, even for a docx that the service could read itself. With no
    // handler at all, the service's own reader gets its turn: the docx yields its text and the PDF
    // has none.
    void hostErrorsAndAbsentHost()
    {
        nativeChannel().setMethodCallHandler([](QString, QVariant) -> QCoro::Task<MethodReply> {
            co_return MethodReply::error(QStringLiteral("args"), QStringLiteral("path required"));
        });
        PendingAttachment p = importBytes("%PDF-1.4", "a.pdf");
        QCOMPARE(p.error, std::optional<QString>(QStringLiteral("Text extraction failed: path required")));
        p = importBytes(docxBytes(), "a.docx");
        QCOMPARE(p.error, std::optional<QString>(QStringLiteral("Text extraction failed: path required")));

        nativeChannel().setMethodCallHandler({});
        p = importBytes("%PDF-1.4", "a.pdf");
        QCOMPARE(p.error, std::optional<QString>(QStringLiteral("Could not read text from this file type.")));
        p = importBytes(docxBytes(), "a.docx");
        QCOMPARE(p.extractedText, std::optional<QString>(QStringLiteral("Quarterly\n\nreport")));
    }

    void longTextIsClampedAndExtractCanBeOff()
    {
        // One character over 40000. The result has 40013 characters, more than went in, so a
        // clamped text also carries something added after the cut; code that relies on its length
        // must allow for that.
        PendingAttachment p = importBytes(QByteArray(40001, 'z'), "long.txt");
        QVERIFY(p.truncated);
        QCOMPARE(p.extractedText->size(), 40013);
        p = importBytes("plain words", "words.txt", false);
        QVERIFY(!p.extractedText && !p.error);
        QCOMPARE(p.kind, QStringLiteral("file"));
    }

    // A name is taken only in the form of an id with an optional extension. The last three names
    // begin with 36 characters, the length of an id, but have a line break at the end, capital
    // letters or a capital extension.
    void foreignNamesAreNeverPaths()
    {
        const QString outside = sourceFile(QStringLiteral("secret"), "keep me");
        QDir root(m_service->rootDir());
        // Joined to the root, this name would reach a file that exists. The check after the loop
        // shows that deleteStored left it alone, and a refused name does not make it throw.
        const QString escape = root.relativeFilePath(outside);
        QVERIFY(escape.startsWith(QStringLiteral("../")));
        for (const QString &name : {escape, QStringLiteral("/etc/passwd"), QString(), QStringLiteral("a.txt"),
                                    QStringLiteral("0123456789abcdef0123456789abcdef0123\n"),
                                    QStringLiteral("0123456789ABCDEF-123456789abcdef0123"),
                                    QStringLiteral("0123456789abcdef0123456789abcdef0123.TXT")}) {
            QVERIFY2(!m_service->absolutePath(name), qPrintable(name));
            test::waitTask(m_service->deleteStored(name));
        }
        QVERIFY(QFile::exists(outside));
        // No such file was stored: absolutePath judges the form of the name, not whether the file
        // is there.
        const QString own = QStringLiteral("01234567-89ab-cdef-0123-456789abcdef.tar");
        QCOMPARE(m_service->absolutePath(own), std::optional<QString>(root.filePath(own)));
    }

    void deleteStoredTwice()
    {
        const PendingAttachment p = importBytes("bye", "bye.txt");
        QVERIFY(QFile::exists(p.path));
        test::waitTask(m_service->deleteStored(p.storedPath));
        QVERIFY(!QFile::exists(p.path));
        // Deleting a file that is already gone must finish without an exception, which waitTask
        // would let through and so fail the test.
        test::waitTask(m_service->deleteStored(p.storedPath));
    }

    void providerGivesOneService()
    {
        ProviderScope scope;
        const auto a = attachmentServiceProvider.read();
        QVERIFY(a);
        QCOMPARE(attachmentServiceProvider.read(), a);
    }
};

// The PDF test draws text, and fonts need a QGuiApplication, so the variant without a GUI would
// not do.
QTEST_MAIN(TestAttachmentService)
#include "tst_attachment_service.moc"
