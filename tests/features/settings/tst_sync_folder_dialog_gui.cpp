#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "features/settings/sync_section.h"
#include "service_required.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/theme.h"
#include "wait_task.h"

#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

// The Sync tab's "Choose folder…" with the system's folder dialog on a real X server.
class TestSyncFolderDialog : public QObject {
    Q_OBJECT
public:
    bool m_realDisplay = false;

private Q_SLOTS:
    void chooserOpensInHomeAndStoresTheFolder()
    {
        KV_REQUIRE_SERVICE(m_realDisplay, "xvfb", "needs an X server (KV_XVFB_DISPLAY)");
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        ProviderScope scope;
        const auto db = databaseProvider.read();
        applyKvTheme(kvThemeData(Brightness::Dark));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        QMainWindow window;
        auto *section = new SyncSettingsSection;
        window.setCentralWidget(section);
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        TempDir shared;
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("chooseFolder")), Qt::LeftButton);
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window.findChild<QFileDialog *>(QStringLiteral("syncFolderChooser"))), 10000);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose a folder for Korvane sync"));
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(qEnvironmentVariable("HOME")).canonicalPath());
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        dialog->setDirectory(shared.path());
        dialog->selectFile(shared.path());
        QMetaObject::invokeMethod(dialog, "accept");
        QTRY_COMPARE_WITH_TIMEOUT(waitTask(db->getSetting(QStringLiteral("sync.enabled"))),
                                  std::optional<QString>(QStringLiteral("1")), 10000);
        QCOMPARE(QDir(*waitTask(db->getSetting(QStringLiteral("sync.folderPath")))).canonicalPath(),
                 QDir(shared.path()).canonicalPath());
        QCOMPARE(waitTask(db->getSetting(QStringLiteral("sync.folderBookmark"))), std::optional<QString>(QString()));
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
