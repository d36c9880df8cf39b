#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "features/shell/shell_screen.h"
#include "new_id.h"
#include "service_required.h"
#include "temp_dir.h"
#include "test_env.h"
#include "visible_child.h"
#include "ui/theme.h"
#include "wait_task.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

// Settings → Sync → "Choose folder…" in the shell, answered in the toolkit's own folder dialog on a
// real X server, as the user does it: the folder typed into the dialog's name field, then Return.
class TestSyncFolderDialog : public QObject {
    Q_OBJECT
public:
    bool m_realDisplay = false;

private Q_SLOTS:
    void aTypedFolderIsStoredAndShownAtOnce()
    {
        KV_REQUIRE_SERVICE(m_realDisplay, "xvfb", "needs an X server (KV_XVFB_DISPLAY)");
        DataFolder data;
        const auto db = databaseProvider.read();
        applyKvTheme(kvThemeData(Brightness::Dark));
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(db->upsertProfile(ProfilePatch::insert(newId(), QStringLiteral("Studio"),
                                                             QStringLiteral("http://127.0.0.1:9/v1"), now, now)));
        QMainWindow window;
        window.setCentralWidget(new ShellScreen);
        window.resize(1100, 740);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QAbstractButton *settingsRow = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((settingsRow = visibleChild<QAbstractButton>(&window, QStringLiteral("kvSettingsRow"))),
                                 10000);
        QTest::mouseClick(settingsRow, Qt::LeftButton);
        QAbstractButton *syncTab = nullptr;
        QTRY_VERIFY((syncTab = visibleChild<QAbstractButton>(&window, QStringLiteral("rail_sync"))));
        QTest::mouseClick(syncTab, Qt::LeftButton);
        QPushButton *choose = nullptr;
        QTRY_VERIFY((choose = visibleChild<QPushButton>(&window, QStringLiteral("chooseFolder"))));
        QCOMPARE(choose->text(), QStringLiteral("Choose folder…"));
        QLabel *folder = visibleChild<QLabel>(&window, QStringLiteral("syncFolder"));
        QVERIFY(folder);
        QCOMPARE(folder->text(), QStringLiteral("No sync folder chosen"));

        TempDir shared;
        QTest::mouseClick(choose, Qt::LeftButton);
        QPointer<QFileDialog> dialog;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window.findChild<QFileDialog *>(QStringLiteral("syncFolderChooser"))) &&
                                     dialog->isVisible(),
                                 10000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose a folder for Korvane sync"));
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(qEnvironmentVariable("HOME")).canonicalPath());
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        // The toolkit's own dialog: its name field takes the typed path.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QTRY_VERIFY(name->hasFocus());
        QTest::keyClicks(name, shared.path());
        // Return through the dialog's window, as the X server delivers a key press: from inside
        // event delivery, where a dialog deleted on close is gone before anything queued to it runs.
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);

        QTRY_VERIFY_WITH_TIMEOUT(!dialog || !dialog->isVisible(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(waitTask(db->getSetting(QStringLiteral("sync.enabled"))),
                                  std::optional<QString>(QStringLiteral("1")), 10000);
        const std::optional<QString> stored = waitTask(db->getSetting(QStringLiteral("sync.folderPath")));
        QVERIFY(stored);
        QCOMPARE(QDir(*stored).canonicalPath(), QDir(shared.path()).canonicalPath());
        QCOMPARE(waitTask(db->getSetting(QStringLiteral("sync.folderBookmark"))), std::optional<QString>(QString()));
        // The tab shows the folder while it is still open.
        QTRY_COMPARE(folder->text(), *stored);
        QCOMPARE(choose->text(), QStringLiteral("Change…"));
        QTRY_VERIFY(!dialog); // answered and deleted
        window.close();
        waitTask(db->drain());
    }
};

int main(int argc, char **argv)
{
    isolateHome();
    const QByteArray display = qgetenv("KV_XVFB_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    QApplication app(argc, argv);
    TestSyncFolderDialog test;
    test.m_realDisplay = !display.isEmpty();
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sync_folder_dialog_gui.moc"
