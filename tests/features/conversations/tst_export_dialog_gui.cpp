// An export through the system's own save dialog on a real X server.
#include "chat_fixture.h"
#include "features/conversations/conversation_menu.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/snack_bar.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

class TestExportDialog : public QObject {
    Q_OBJECT
public:
    bool m_realDisplay = false;

private Q_SLOTS:
    void exportThroughTheSaveDialog()
    {
        if (!m_realDisplay)
            QSKIP("needs an X server (KV_XVFB_DISPLAY)");
        ChatFixture f;
        waitTask(f.db()->renameConversation(f.conversationId, QStringLiteral("Fix the Build: step 2!")));
        QMainWindow window;
        auto *context = new QWidget;
        window.setCentralWidget(context);
        window.resize(900, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        TempDir out;
        const QString target = out.filePath(QStringLiteral("picked.json"));
        ConversationMenu::exportConversation(context, f.conversation(), true);

        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window.findChild<QFileDialog *>(QStringLiteral("exportDialog"))) != nullptr);
        QTRY_VERIFY(dialog->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QVERIFY2(name->text().endsWith(QStringLiteral("-fix-the-build-step-2.json")), qPrintable(name->text()));
        // The name is set in one step, as a paste would: typed key by key, a window of another test on
        // the shared display may take the focus midway and the dialog's completer then acts on half a path.
        name->setText(target);
        QCOMPARE(name->text(), target);
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        QVERIFY(buttons);
        QPushButton *save = buttons->button(QDialogButtonBox::Save);
        QVERIFY(save);
        QTRY_VERIFY(save->isEnabled());
        // The dialog's own Save button; another window on the shared display may hold the pointer.
        save->click();
        // Done once it says where it wrote.
        QTRY_VERIFY_WITH_TIMEOUT(currentSnackBar(context), 15000);

        const QByteArray written = out.read(QStringLiteral("picked.json"));
        QVERIFY(written.startsWith("{\n  \"format\": \"korvane/conversation\",\n  \"version\": 1,\n"));
        QVERIFY(written.contains("\"title\": \"Fix the Build: step 2!\""));
        QVERIFY(currentSnackBar(context));
        QCOMPARE(currentSnackBar(context)->message(), QStringLiteral("Exported to ") + target);
    }
};

int main(int argc, char **argv)
{
    kv::test::isolateHome();
    const QByteArray display = qgetenv("KV_XVFB_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    QApplication app(argc, argv);
    TestExportDialog test;
    test.m_realDisplay = !display.isEmpty();
    return QTest::qExec(&test, argc, argv);
}

#include "tst_export_dialog_gui.moc"
