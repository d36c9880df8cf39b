/*
 * Runs a PDF request through a real attachment service in a process without a GUI application, and
 * checks that the error result carries no files and that the attachment folder keeps its listing.
 */
#include "core/state/attachment_service.h"
#include "tools/files/create_file_tool.h"
#include "wait_task.h"

#include <QDir>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

// Without a graphical session no PDF can be laid out: the call fails cleanly and stores nothing.
class TestCreateFileHeadless : public QObject {
    Q_OBJECT
private slots:
    void failedBuildStoresNothing()
    {
        auto service = std::make_shared<AttachmentService>(nullptr);
        // Taken before the call because the folder may already hold files; comparing the two
        // listings shows that none was added or removed.
        const QStringList before = QDir(service->rootDir()).entryList(QDir::Files);
        CreateFileTool tool(service);
        const ToolResult result = waitTask(
            tool.execute(ToolArgs{{"filename", "../report.pdf"}, {"content", "# Report"}}, ToolContext{}));
        QVERIFY(result.isError);
        QCOMPARE(result.content,
                 QStringLiteral("Error: Could not build report.pdf: PDF layout needs the graphical session"));
        QVERIFY(result.files.isEmpty());
        QCOMPARE(QDir(service->rootDir()).entryList(QDir::Files), before);
    }
};

QTEST_GUILESS_MAIN(TestCreateFileHeadless)
#include "tst_create_file_headless.moc"
