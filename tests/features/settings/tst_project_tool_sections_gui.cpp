/*
 * Mounts one settings section at a time in a real window and checks both what it shows and what it
 * writes to the store. Each test starts with a fresh data folder, database and window, opens a
 * chat with or without a project folder, and then works the fields and buttons as a user would.
 * Sections load and save asynchronously, so most results are polled for instead of compared at
 * once. The browser tests also run an install, first with a scripted npm that can be held midway
 * and then with the real one.
 */
#include "colour_over.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "data/row_patches.h"
#include "data_folder.h"
#include "features/settings/browser_settings.h"
#include "features/settings/project_tool_sections.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_select_pick.h"
#include "tools/state/active_project.h"
#include "new_id.h"
#include "project_chat.h"
#include "screenshots.h"
#include "shown_window.h"
#include "test_env.h"
#include "tools/docker/docker_tool.h"
#include "tools/test_runner/test_runner_tool.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "settings_shot.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Creates missing parent folders and replaces an existing file. The executable flag adds the
// owner's execute bit to the permissions the file already has, which the scripted npm needs in
// order to be started.
void writeFile(const QString &path, const QByteArray &text, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

} // namespace

// The test runner, Docker and browser sections of the Tools tab on a real store, real project folders
// and the machine's node, npm (installing from the cache install-deps.sh filled) and chromium.
class TestProjectToolSections : public QObject {
    Q_OBJECT
private:
    // These four are renewed for each test; cleanup() releases them by hand because their order
    // matters.
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;
    QString m_profile;
    // PATH as it stood after the one-time setup, put back after each test.
    QByteArray m_path;

    // Reads the store directly and not through the section, so a comparison shows what was saved
    // and not just what is displayed.
    std::optional<QString> setting(const QString &key) { return waitTask(m_db->getSetting(key)); }
    // With no folder given, the opened chat belongs to no project.
    void openChat(const std::optional<QString> &folder) { openProjectChat(*m_db, m_profile, folder); }
    // Puts the section in a scroll page as the window's central widget, which hands it to the
    // window and deletes the page mounted before. Pointers into an earlier section are dead after
    // this call.
    template <class T> T *mount(T *widget)
    {
        m_window->setCentralWidget(settingsScrollPage(widget));
        return widget;
    }
    // Gives an empty string while the row does not exist yet, so callers can poll it without
    // testing for null.
    QString subtitleOf(QWidget *in, const QString &rowName)
    {
        auto *row = in->findChild<SettingsRow *>(rowName);
        return row ? row->subtitleLabel()->text() : QString();
    }
    void shoot(const QString &name)
    {
        // Handling one event can post another, such as a layout followed by a repaint, so several
        // rounds run before the picture is taken.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        shootSettings(m_window.get(), name);
    }
    // Answers with a fixed path or with nothing, without looking at the disk, so the status does
    // not depend on whether this machine has chromium there.
    static BrowserSidecar::ProgramFinder chromium(bool present)
    {
        if (present)
            return []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/usr/bin/chromium"); };
        return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        offlineNpm();
        // Saved after the two calls above, so that restoring it keeps whatever they changed.
        m_path = qgetenv("PATH");
    }

    void init()
    {
        // The data folder must exist before the database provider is first read.
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        m_profile.clear();
        m_window = shownWindow({760, 700});
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Qt Test runs this after a failed test as well. The window goes first, as its widgets work on
    // the database; then the database reference is dropped, and the folder holding the files comes
    // last.
    void cleanup()
    {
        qputenv("PATH", m_path);
        m_window.reset();
        m_db.reset();
        m_data.reset();
    }

    // Each entry is a file to create, written as name=content. Several rows contain two candidates
    // on purpose, to pin down which one wins.
    void detection_data()
    {
        QTest::addColumn<QStringList>("files"); // name=content
        QTest::addColumn<QString>("expected");
        // Both packages are required here, and pest is expected to win over phpunit.
        QTest::newRow("pest") << QStringList{"composer.json={\"require-dev\":{\"pestphp/pest\":\"^2\",\"phpunit/phpunit\":\"^10\"}}"} << "pest";
        QTest::newRow("phpunit beats jest") << QStringList{"composer.json={\"require-dev\":{\"phpunit/phpunit\":\"^10\"}}",
                                                            "package.json={\"devDependencies\":{\"jest\":\"29\"}}"}
                                            << "phpunit";
        QTest::newRow("pubspec") << QStringList{"pubspec.yaml=name: app"} << "flutter";
        // With both in devDependencies, vitest is expected even though jest is listed first.
        QTest::newRow("vitest") << QStringList{"package.json={\"devDependencies\":{\"jest\":\"29\",\"vitest\":\"1\"}}"} << "vitest";
        QTest::newRow("jest") << QStringList{"package.json={\"devDependencies\":{\"jest\":\"29\"}}"} << "jest";
        QTest::newRow("pytest.ini") << QStringList{"pytest.ini=[pytest]"} << "pytest";
        QTest::newRow("pyproject") << QStringList{"pyproject.toml=[project]"} << "pytest";
        QTest::newRow("setup.cfg") << QStringList{"setup.cfg=[metadata]"} << "pytest";
        // A project without a known marker file still gets a subtitle, ending in none.
        QTest::newRow("none") << QStringList{"README=hi"} << "none";
    }

    void detection()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        QTemporaryDir project;
        for (const QString &file : files) {
            // Splits at the first equals sign only: for "pytest.ini=[pytest]" it is at index 10,
            // giving the name pytest.ini and the content [pytest].
            const qsizetype eq = file.indexOf(QLatin1Char('='));
            writeFile(project.filePath(file.left(eq)), file.mid(eq + 1).toUtf8());
        }
        openChat(project.path());
        auto *section = mount(new TestRunnerSettings);
        // The subtitle ends with the folder's own name, not its full path. It is polled because
        // detection finishes after the section is mounted.
        QTRY_COMPARE(subtitleOf(section, QStringLiteral("frameworkRow")),
                     QStringLiteral("Detected: ") + expected + QStringLiteral(" · ") + QFileInfo(project.path()).fileName());
    }

    void testRunnerKeysFollowTheOpenFolder()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        // The settings keys contain the project's absolute path, so the test has to build the same
        // form to reach the same entries.
        const QString firstRoot = QFileInfo(first.path()).absoluteFilePath();
        // Stored to see how the select treats this value: further down it shows Auto-detect for
        // it.
        waitTask(m_db->setSetting(TestRunnerKeys::framework(firstRoot), QStringLiteral("mocha")));
        waitTask(m_db->setSetting(TestRunnerKeys::command(firstRoot), QStringLiteral("make test")));
        openChat(std::nullopt);
        auto *section = mount(new TestRunnerSettings);
        QTRY_VERIFY(section->findChild<SettingsRow *>() &&
                    section->findChild<SettingsRow *>()->titleLabel()->text() == QLatin1String("No project"));
        openChat(first.path());
        QTRY_VERIFY(section->findChild<SettingsSelect *>(QStringLiteral("testFramework")));
        // This pointer is used until the end of the test, across the switch to the second folder,
        // so the section has to keep the same field and only change its text.
        auto *command = section->findChild<QLineEdit *>(QStringLiteral("testCommand"));
        QCOMPARE(command->text(), QStringLiteral("make test"));
        QCOMPARE(section->findChild<SettingsSelect *>(QStringLiteral("testFramework"))->text(), QStringLiteral("Auto-detect"));
        shoot(QStringLiteral("settings-test-runner-dark.png"));

        // A choice is saved at once, with no save button. Auto-detect is not stored as a value;
        // choosing it removes the entry.
        choose(section->findChild<SettingsSelect *>(QStringLiteral("testFramework")), QStringLiteral("vitest"));
        QTRY_COMPARE(setting(TestRunnerKeys::framework(firstRoot)), std::optional<QString>(QStringLiteral("vitest")));
        QTRY_COMPARE(section->findChild<SettingsSelect *>(QStringLiteral("testFramework"))->text(), QStringLiteral("vitest"));
        choose(section->findChild<SettingsSelect *>(QStringLiteral("testFramework")), QStringLiteral("Auto-detect"));
        QTRY_COMPARE(setting(TestRunnerKeys::framework(firstRoot)), std::nullopt);

        // A command of blanks counts as none: saving it removes the entry instead of storing
        // spaces.
        command->setText(QStringLiteral("   "));
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("saveTestCommand")), Qt::LeftButton);
        QTRY_COMPARE(setting(TestRunnerKeys::command(firstRoot)), std::nullopt);
        command->setFocus();
        // Return saves just as the button does, and the spaces around the command are trimmed
        // before it is stored.
        QTest::keyClicks(command, QStringLiteral(" pytest -q "));
        QTest::keyClick(command, Qt::Key_Return);
        QTRY_COMPARE(setting(TestRunnerKeys::command(firstRoot)), std::optional<QString>(QStringLiteral("pytest -q")));

        // Another folder: its own (empty) command; what was typed for the first is dropped.
        command->setText(QStringLiteral("unsaved"));
        openChat(second.path());
        QTRY_COMPARE(command->text(), QString());
    }

    void dockerKeys()
    {
        QTemporaryDir project;
        const QString root = QFileInfo(project.path()).absoluteFilePath();
        waitTask(m_db->setSetting(DockerKeys::socket(), QStringLiteral("/run/stored.sock")));
        waitTask(m_db->setSetting(DockerKeys::composeFile(root), QStringLiteral("ops/compose.yml")));
        // Built before the settings arrive: what is typed now is replaced once by the stored socket.
        QVERIFY(!settingsMapProvider.read().hasData());
        auto *section = mount(new DockerSettings);
        auto *socket = section->findChild<QLineEdit *>(QStringLiteral("dockerSocket"));
        socket->setText(QStringLiteral("typed early"));
        QTRY_COMPARE(socket->text(), QStringLiteral("/run/stored.sock"));
        // Typed after the stored value has arrived, so it must not be overwritten again. The
        // trimmed path is stored, while the field keeps the spaces as typed.
        socket->setText(QStringLiteral(" /var/run/docker.sock "));
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("saveDockerSocket")), Qt::LeftButton);
        QTRY_COMPARE(setting(DockerKeys::socket()), std::optional<QString>(QStringLiteral("/var/run/docker.sock")));
        QCOMPARE(socket->text(), QStringLiteral(" /var/run/docker.sock "));
        // Without an open project there is no folder to store a compose file for, so its field is
        // hidden. It exists all the same and can be found by name.
        QVERIFY(!section->findChild<QLineEdit *>(QStringLiteral("composeFile"))->isVisibleTo(m_window.get()));
        QCOMPARE(section->findChild<QLineEdit *>(QStringLiteral("dockerSocket"))->placeholderText(),
                 QStringLiteral("/var/run/docker.sock"));

        openChat(project.path());
        auto *compose = section->findChild<QLineEdit *>(QStringLiteral("composeFile"));
        QTRY_COMPARE(compose->text(), QStringLiteral("ops/compose.yml"));
        QVERIFY(compose->isVisibleTo(m_window.get()));
        shoot(QStringLiteral("settings-docker-dark.png"));
        applyKvTheme(kvThemeData(Brightness::Light));
        shoot(QStringLiteral("settings-docker-light.png"));
        // Blanks confirmed with Return remove the compose entry, and an emptied socket field saved
        // with its button removes the socket entry.
        compose->setText(QStringLiteral("  "));
        compose->setFocus();
        QTest::keyClick(compose, Qt::Key_Return);
        QTRY_COMPARE(setting(DockerKeys::composeFile(root)), std::nullopt);
        socket->clear();
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("saveDockerSocket")), Qt::LeftButton);
        QTRY_COMPARE(setting(DockerKeys::socket()), std::nullopt);
    }

    void browserStatusPathAndScriptedInstall()
    {
        QTemporaryDir root;
        // node, playwright-core and chromium, but no server.js.
        QDir(root.path()).mkpath(QStringLiteral("node_modules/playwright-core"));
        BrowserSidecar sidecar(root.path());
        // Must be set before the section is built, as the section asks for the status on its own.
        sidecar.setChromiumFinder(chromium(true));
        waitTask(m_db->setSetting(QStringLiteral("browser.nodePath"), QStringLiteral("/no/such/node")));
        auto *section = mount(new BrowserSettings(&sidecar));
        auto *row = section->findChild<SettingsRow *>(QStringLiteral("browserStatus"));
        auto *install = section->findChild<QPushButton *>(QStringLiteral("installBrowser"));
        auto *refresh = section->findChild<QPushButton *>(QStringLiteral("refreshBrowser"));
        auto *path = section->findChild<QLineEdit *>(QStringLiteral("nodePath"));
        QTRY_COMPARE(path->text(), QStringLiteral("/no/such/node"));
        // The status arrives asynchronously; the labels below are only meaningful once it is
        // there.
        QTRY_VERIFY(section->lastStatus().has_value());
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        QCOMPARE(row->titleLabel()->text(), QStringLiteral("Not installed"));
        // Shows the node found on PATH although the stored path leads nowhere, with the sidecar's
        // folder on a second line.
        QCOMPARE(row->subtitleLabel()->text(), QStringLiteral("Ready · ") + node + QLatin1Char('\n') + root.path());
        QCOMPARE(install->text(), QStringLiteral("Install Playwright + Chromium"));

        // A saved path that does not exist is stored; node on PATH is used.
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("saveNodePath")), Qt::LeftButton);
        QTRY_COMPARE(sidecar.configuredNodePath, std::optional<QString>(QStringLiteral("/no/such/node")));
        QCOMPARE(setting(QStringLiteral("browser.nodePath")), std::optional<QString>(QStringLiteral("/no/such/node")));
        QTRY_COMPARE(*section->lastStatus()->nodePath, node);
        // Saving an empty field removes the entry and also clears the path held by the sidecar, so
        // both go back to having none.
        path->clear();
        QTest::keyClick(path, Qt::Key_Return);
        QTRY_COMPARE(setting(QStringLiteral("browser.nodePath")), std::nullopt);
        QTRY_VERIFY(!sidecar.configuredNodePath);

        // An npm beside node that talks a lot: the log keeps the last 40 lines; the buttons wait.
        QTemporaryDir bin;
        // A link to the real node in a folder of its own, so that the npm found beside it is the
        // script written next.
        QVERIFY(QFile::link(node, bin.filePath(QStringLiteral("node"))));
        // Prints 100 lines and then waits until the file named by KV_RELEASE exists. This holds
        // the install midway for as long as the checks below need.
        writeFile(bin.filePath(QStringLiteral("npm")),
                  "#!/bin/sh\ni=1\nwhile [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                  "while [ ! -e \"$KV_RELEASE\" ]; do sleep 0.05; done\n",
                  true);
        QTemporaryDir gate;
        // Only a path for now; creating the file later is what lets the script finish.
        const QString release = gate.filePath(QStringLiteral("go"));
        qputenv("KV_RELEASE", release.toLocal8Bit());
        // Set on the sidecar directly, without going through the field, so the stored setting
        // stays empty.
        sidecar.configuredNodePath = bin.filePath(QStringLiteral("node"));
        QTest::mouseClick(install, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(section->log().size() == 40 && section->log().last() == QLatin1String("line 100"), 30000);
        QVERIFY(!install->isEnabled());
        QCOMPARE(install->text(), QStringLiteral("Installing…"));
        QVERIFY(!refresh->isEnabled());
        QCOMPARE(section->log().first(), QStringLiteral("line 61"));
        auto *log = section->findChild<QPlainTextEdit *>(QStringLiteral("installLog"));
        QVERIFY(log->isVisibleTo(m_window.get()));
        // The visible text is cut to the same 40 lines as the list behind it.
        QCOMPARE(log->toPlainText().split(QLatin1Char('\n')).size(), 40);
        shoot(QStringLiteral("settings-browser-installing-dark.png"));
        // The install button is tonal; the log's frame is the border colour with its transparency
        // over the page, in both themes.
        QCOMPARE(install->property("kvButton").toString(), QStringLiteral("tonal"));
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(b));
            if (b == Brightness::Light)
                shoot(QStringLiteral("settings-browser-installing-light.png"));
            const QImage shot = m_window->grab().toImage();
            // Takes the middle of the log's top edge, away from its corners, and reads the page
            // colour three pixels above it. Both come from the same picture, so the expected blend
            // uses the background that was really painted.
            const QPoint top = log->mapTo(m_window.get(), QPoint(log->width() / 2, 0));
            const QColor ground = shot.pixelColor(top - QPoint(0, 3));
            const QColor expected = colourOver(KvTheme::kv().border, ground);
            QVERIFY2(nearColour(shot.pixelColor(top), expected),
                     qPrintable(colourText(shot.pixelColor(top)) + QStringLiteral(" for ") + colourText(expected)));
        }
        applyKvTheme(kvThemeData(Brightness::Dark));
        // Creating the empty file ends the script's loop, and the install can go on.
        writeFile(release, "");
        QTRY_VERIFY_WITH_TIMEOUT(!section->installing(), 30000);
        QCOMPARE(section->log().last(), QStringLiteral("Done."));
        QTRY_VERIFY(refresh->isEnabled() && install->isEnabled());
        // The scripted npm writes no files, so the change to Installed comes from what the rest of
        // the install does.
        QTRY_COMPARE(row->titleLabel()->text(), QStringLiteral("Installed"));
        QCOMPARE(install->text(), QStringLiteral("Reinstall"));
    }

    void browserRealInstall()
    {
        QTemporaryDir root;
        // The subfolder does not exist yet, so the install also has to create it. No chromium
        // finder is set here, which leaves the sidecar to its own lookup.
        BrowserSidecar sidecar(root.path() + QStringLiteral("/sidecar"));
        auto *section = mount(new BrowserSettings(&sidecar));
        auto *row = section->findChild<SettingsRow *>(QStringLiteral("browserStatus"));
        auto *install = section->findChild<QPushButton *>(QStringLiteral("installBrowser"));
        QTRY_VERIFY(section->lastStatus().has_value());
        QCOMPARE(row->titleLabel()->text(), QStringLiteral("Not installed"));
        QTRY_VERIFY(install->isVisibleTo(m_window.get()));
        QTest::mouseClick(install, Qt::LeftButton);
        // Waits for the start first; otherwise the next wait could succeed before the install had
        // begun. The real one gets up to five minutes.
        QTRY_VERIFY(section->installing());
        QTRY_VERIFY_WITH_TIMEOUT(!section->installing(), 300000);
        QCOMPARE(section->log().last(), QStringLiteral("Done."));
        QTRY_COMPARE(row->titleLabel()->text(), QStringLiteral("Installed"));
        QCOMPARE(install->text(), QStringLiteral("Reinstall"));
        shoot(QStringLiteral("settings-browser-dark.png"));
        applyKvTheme(kvThemeData(Brightness::Light));
        shoot(QStringLiteral("settings-browser-light.png"));
    }
};

QTEST_MAIN(TestProjectToolSections)
#include "tst_project_tool_sections_gui.moc"
