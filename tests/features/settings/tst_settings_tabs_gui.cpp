/*
 * Drives the settings widgets with simulated clicks, keys and wheel events, and checks both what
 * they show and what ends up in the store. A test that needs stored values writes them first, then
 * mounts a widget into the window, finds its controls by object name, acts on them and reads the
 * store back. Writes and label updates land later through the event loop, so checks after an
 * action poll with the QTRY macros, while a plain compare marks what must already hold. The folder
 * dialog is replaced through a static hook on the sync section, which outlives a test and is
 * cleared between tests. The window, the database handle and the data folder are renewed around
 * each test.
 */
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "features/settings/context_tab.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_select_pick.h"
#include "features/settings/sync_section.h"
#include "features/settings/tools_tab.h"
#include "screenshots.h"
#include "shown_window.h"
#include "sync/sync_service_provider.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/tool_catalog.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "wait_task.h"
#include "database_settled.h"
#include "settings_shot.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStandardPaths>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

using namespace kv;
using namespace kv::test;


// The Tools, Context & memory and Sync tabs on a real store (and a real sync service writing to
// a temporary shared folder).
class TestSettingsTabs : public QObject {
    Q_OBJECT
private:
    // Holds the application data location for the running test, so it is created before the
    // database is read and released after everything that uses it.
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;

    // Reads the store itself and not the settings map, so a passing check means the value was
    // written. A missing key gives nullopt, which differs from a key stored with an empty string;
    // the tests rely on that difference.
    std::optional<QString> setting(const QString &key) { return waitTask(m_db->getSetting(key)); }
    // Selects by key prefix and not through the tool catalog, so rows of tools the catalog doesn't
    // know are counted too.
    SettingsMap tierRows()
    {
        SettingsMap rows;
        const SettingsMap all = waitTask(m_db->getAllSettings());
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it.key().startsWith(QLatin1String("tools.tier.")))
                rows.insert(it.key(), it.value());
        }
        return rows;
    }
    // Seed the store before calling this: the widget is then built once the settings map has data,
    // and its first texts can be compared without waiting. The window takes ownership of the
    // widget and deletes it, so a test must not.
    template <class T> T *mount(T *widget)
    {
        QTest::qWaitFor([] { return settingsMapProvider.read().hasData(); }, 10000);
        m_window->setCentralWidget(widget);
        return widget;
    }
    // Builds the object name from the same key function that names the stored setting, for example
    // "tier:" plus the key for git and push. Leave the action empty for a tool that has a single
    // row. The result is null if the tab has no such select.
    SettingsSelect *tier(QWidget *tab, const QString &tool, const QString &action = {})
    {
        return tab->findChild<SettingsSelect *>(QStringLiteral("tier:") + ToolPermissionKeys::tier(tool, action));
    }

private Q_SLOTS:
    // Runs once before the first init, so no test opens its data under the real home folder.
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        m_window = shownWindow({900, 900});
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Undoes init in reverse: the widgets go first, then the database handle, then the folder
    // beneath them. The chooser is static state, so without the first line a lambda from one test
    // would still answer in the next.
    void cleanup()
    {
        SyncSettingsSection::setFolderChooser({});
        m_window.reset();
        m_db.reset();
        m_data.reset();
    }

    void toolsShowsTheCatalogDefaults()
    {
        auto *tab = mount(new ToolsTab);
        QCOMPARE(tab->findChild<SettingsSelect *>(QStringLiteral("approval"))->text(), QStringLiteral("Manual"));
        QCOMPARE(tab->findChild<SettingsSelect *>(QStringLiteral("trimCap"))->text(), QStringLiteral("8k chars"));
        // The selects in the tab's order: action rows for the six tools with actions, one row for the others.
        QStringList expected;
        int withActions = 0;
        // A tool without actions contributes a list holding one empty string, so the inner loop
        // still runs once and yields its single row. An empty list would drop that tool from the
        // expected names.
        for (const ToolInfo &info : toolCatalog()) {
            if (info.hasActions())
                ++withActions;
            for (const QString &action : info.hasActions() ? info.actions() : QStringList{QString()})
                expected << QStringLiteral("tier:") + ToolPermissionKeys::tier(info.name, action);
        }
        // Pins the number so that a catalog change is noticed here; the loop alone would adapt to
        // it silently.
        QCOMPARE(withActions, 6);
        QStringList shown;
        for (auto *select : tab->findChildren<SettingsSelect *>()) {
            if (select->objectName().startsWith(QLatin1String("tier:")))
                shown << select->objectName();
        }
        // Compares the lists in order, so a row that moved fails just like one that is missing or
        // extra.
        QCOMPARE(shown, expected);
        QCOMPARE(tier(tab, QStringLiteral("git"), QStringLiteral("push"))->text(), QStringLiteral("Deny (default)"));
        QCOMPARE(tier(tab, QStringLiteral("git"), QStringLiteral("stage"))->text(), QStringLiteral("Ask (default)"));
        QCOMPARE(tier(tab, QStringLiteral("run_command"))->text(), QStringLiteral("Ask (default)"));
        QCOMPARE(tier(tab, QStringLiteral("web_search"))->text(), QStringLiteral("Allow (default)"));
        // Showing the defaults must not store them: a tier key exists only after a choice.
        QVERIFY(tierRows().isEmpty());
        shootSettings(m_window.get(), QStringLiteral("settings-tools-tab.png"));
    }

    void toolsWritesTiersAndCaps()
    {
        // The seeds cover different cases: a key for a whole tool, a key for one action, a key for
        // a tool name used nowhere else here, and a trim cap that is not shown as stored. They go
        // in before the mount so the tab starts from them.
        waitTask(m_db->setSetting(QStringLiteral("tools.tier.docker"), QStringLiteral("deny")));
        waitTask(m_db->setSetting(QStringLiteral("tools.tier.git.push"), QStringLiteral("allow")));
        waitTask(m_db->setSetting(QStringLiteral("tools.tier.retired_tool"), QStringLiteral("ask")));
        waitTask(m_db->setSetting(QStringLiteral("tools.trimCap"), QStringLiteral("5000")));
        waitTask(m_db->setSetting(QStringLiteral("tools.approval"), QStringLiteral("auto")));
        auto *tab = mount(new ToolsTab);
        // A tool-wide deny shows on every Docker action without its own key.
        for (const QString &action : {QStringLiteral("ps"), QStringLiteral("exec"), QStringLiteral("compose_down")})
            QCOMPARE(tier(tab, QStringLiteral("docker"), action)->text(), QStringLiteral("Deny"));
        auto *cap = tab->findChild<SettingsSelect *>(QStringLiteral("trimCap"));
        QCOMPARE(cap->text(), QStringLiteral("8k chars"));
        // The stored 5000 is shown as "8k chars" but must stay 5000 until the user picks
        // something; displaying a value is no reason to rewrite it.
        QCOMPARE(setting(QStringLiteral("tools.trimCap")), std::optional<QString>(QStringLiteral("5000")));
        // Picks the label that is already shown. It must still count as a choice, or the store
        // would keep 5000 behind a select that reads 8k.
        choose(cap, QStringLiteral("8k chars"));
        QTRY_COMPARE(setting(QStringLiteral("tools.trimCap")), std::optional<QString>(QStringLiteral("8000")));

        // The default deletes the key, even when it is already shown; another tier writes it.
        auto *push = tier(tab, QStringLiteral("git"), QStringLiteral("push"));
        QCOMPARE(push->text(), QStringLiteral("Allow"));
        choose(push, QStringLiteral("Deny (default)"));
        // An empty optional means the key is gone. Storing "deny" here would look the same in the
        // tab but would fail this check.
        QTRY_COMPARE(setting(QStringLiteral("tools.tier.git.push")), std::optional<QString>());
        QTRY_COMPARE(push->text(), QStringLiteral("Deny (default)"));
        choose(push, QStringLiteral("Allow"));
        QTRY_COMPARE(setting(QStringLiteral("tools.tier.git.push")), std::optional<QString>(QStringLiteral("allow")));
        auto *webSearch = tier(tab, QStringLiteral("web_search"));
        // The value equals the tool's default, so only the presence of the key sets it apart.
        // Choosing the default has to remove it even though the effective tier does not change.
        waitTask(m_db->setSetting(QStringLiteral("tools.tier.web_search"), QStringLiteral("allow"))); // a leftover
        choose(webSearch, QStringLiteral("Allow (default)"));
        QTRY_COMPARE(setting(QStringLiteral("tools.tier.web_search")), std::optional<QString>());

        auto *approval = tab->findChild<SettingsSelect *>(QStringLiteral("approval"));
        QCOMPARE(approval->text(), QStringLiteral("Auto"));
        choose(approval, QStringLiteral("Manual"));
        QTRY_COMPARE(setting(QStringLiteral("tools.approval")), std::optional<QString>(QStringLiteral("manual")));

        // Reset removes every tier key, unknown tools too, and nothing else.
        QVERIFY(!tierRows().isEmpty());
        // Three tier keys are left at this point: docker, git.push and retired_tool. The
        // web_search key was already deleted by the choice above.
        QTest::mouseClick(tab->findChild<QPushButton *>(QStringLiteral("resetTiers")), Qt::LeftButton);
        QTRY_VERIFY(tierRows().isEmpty());
        QCOMPARE(setting(QStringLiteral("tools.trimCap")), std::optional<QString>(QStringLiteral("8000")));
        QCOMPARE(setting(QStringLiteral("tools.approval")), std::optional<QString>(QStringLiteral("manual")));
        // Without the tool-wide "deny", the action falls back to its own default, so the open tab
        // must change from "Deny" to "Ask (default)" without being mounted again.
        QTRY_COMPARE(tier(tab, QStringLiteral("docker"), QStringLiteral("exec"))->text(), QStringLiteral("Ask (default)"));
    }

    void contextShowsClampedValuesAndWrites()
    {
        // Both seeds lie outside what the controls offer: 0.3 is under the slider's lowest value
        // of 0.50, and 200000 is shown as the 64k choice.
        waitTask(m_db->setSetting(QStringLiteral("compaction.threshold"), QStringLiteral("0.3")));
        waitTask(m_db->setSetting(QStringLiteral("context.autoCap"), QStringLiteral("200000")));
        auto *tab = mount(new ContextTab);
        auto *slider = tab->findChild<QSlider *>(QStringLiteral("threshold"));
        QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("thresholdPercent"))->text(), QStringLiteral("30%"));
        // The label tells the stored truth, 30%, while the slider can only rest at its lowest
        // position. The next check makes sure that moving it there did not save 0.50 over the 0.3.
        QCOMPARE(slider->value(), 0);
        QCOMPARE(setting(QStringLiteral("compaction.threshold")), std::optional<QString>(QStringLiteral("0.3")));
        slider->setFocus();
        QTest::keyClick(slider, Qt::Key_End);
        QTRY_COMPARE(setting(QStringLiteral("compaction.threshold")), std::optional<QString>(QStringLiteral("0.95")));
        QTRY_COMPARE(tab->findChild<QLabel *>(QStringLiteral("thresholdPercent"))->text(), QStringLiteral("95%"));
        QTest::keyClick(slider, Qt::Key_Home);
        // The store holds text, so the two decimals matter: "0.5" would fail here.
        QTRY_COMPARE(setting(QStringLiteral("compaction.threshold")), std::optional<QString>(QStringLiteral("0.50")));

        auto *cap = tab->findChild<SettingsSelect *>(QStringLiteral("autoCap"));
        QCOMPARE(cap->text(), QStringLiteral("64k tokens"));
        choose(cap, QStringLiteral("No cap"));
        // "No cap" is stored as an explicit "0"; the key is not removed.
        QTRY_COMPARE(setting(QStringLiteral("context.autoCap")), std::optional<QString>(QStringLiteral("0")));
        QTRY_COMPARE(cap->text(), QStringLiteral("No cap"));

        auto *keep = tab->findChild<SettingsStepper *>(QStringLiteral("keepTurns"));
        // No key was seeded, so 6 is the default, and one click on plus stores 7.
        QCOMPARE(keep->value(), 6);
        QTest::mouseClick(keep->plusButton(), Qt::LeftButton);
        QTRY_COMPARE(setting(QStringLiteral("compaction.keepTurns")), std::optional<QString>(QStringLiteral("7")));
        // The labels are collected once and only their texts are read again on each try, so the
        // row has to update its existing label; one built anew would not be seen here.
        const auto subtitles = tab->findChildren<QLabel *>(QStringLiteral("rowSubtitle"));
        QTRY_VERIFY(std::any_of(subtitles.begin(), subtitles.end(), [](QLabel *l) {
            return l->text().endsWith(QLatin1String("keeping the last 7 verbatim."));
        }));

        auto *trim = tab->findChild<ToggleSwitch *>(QStringLiteral("trimStale"));
        // Trimming is on when no key exists, so the first click turns it off and writes "0".
        QVERIFY(trim->isChecked());
        QTest::mouseClick(trim, Qt::LeftButton);
        QTRY_COMPARE(setting(QStringLiteral("context.trimStale")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("dataFolder"))->text(),
                 QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        // Shows that the path on display lies in this test's own temporary folder and not in the
        // user's data.
        QVERIFY(tab->findChild<QLabel *>(QStringLiteral("dataFolder"))->text().startsWith(m_data->path()));
        shootSettings(m_window.get(), QStringLiteral("settings-context-tab.png"));

        // Cancelling the question changes nothing.
        const SettingsMap before = waitTask(m_db->getAllSettings());
        QTest::mouseClick(tab->findChild<QPushButton *>(QStringLiteral("deleteAllData")), Qt::LeftButton);
        DialogHost *host = DialogHost::of(m_window.get());
        // The card appears some time after the click and topCard may be null until then, hence the
        // null test before the name is read.
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == QLatin1String("deleteAllQuestion"));
        QTest::mouseClick(host->topCard()->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
        QTRY_COMPARE(host->openCount(), 0);
        // Compares the whole map, so a change to a setting unrelated to this tab would be caught
        // too.
        QCOMPARE(waitTask(m_db->getAllSettings()), before);
    }

    // The wheel over "Compact the conversation at" scrolls the page and changes and saves nothing
    // until the slider has the focus.
    void thresholdTakesTheWheelOnlyWithFocus()
    {
        waitTask(m_db->setSetting(QStringLiteral("compaction.threshold"), QStringLiteral("0.70")));
        // The window is kept low so that the page is taller than its view. With nothing to scroll,
        // the scroll bar could not move and the check on it below would fail.
        m_window->resize(700, 360);
        auto *tab = mount(new ContextTab);
        // A widget receives keyboard focus only in an active window, and the second half of the
        // test depends on the slider having it.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        auto *slider = tab->findChild<QSlider *>(QStringLiteral("threshold"));
        // Positions count steps of 0.05 from 0.50, so 0.70 is position 4: 0.50 + 4 × 0.05.
        QTRY_COMPARE(slider->value(), 4);
        QScrollArea *page = nullptr;
        // Climbs from the slider to the nearest enclosing scroll area and stops there; the loop
        // also ends at the top of the parent chain, leaving null for the check that follows.
        for (QWidget *w = slider->parentWidget(); w && !page; w = w->parentWidget())
            page = qobject_cast<QScrollArea *>(w);
        QVERIFY(page);
        page->ensureWidgetVisible(slider);
        // Read after the slider is brought into view, because that call may itself scroll the
        // page.
        const int scrolled = page->verticalScrollBar()->value();
        // Sends one wheel notch, 120 units in Qt, to the middle of the slider. A negative delta
        // turns the wheel towards the user, which scrolls a page down and lowers the slider.
        const auto wheel = [slider](int delta) {
            const QPointF at(slider->width() / 2.0, slider->height() / 2.0);
            QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // Qt lets a wheel turn give focus only when the event is spontaneous. Without the
            // flag, a slider that grabs the focus from the wheel would go unnoticed.
            QSpontaneKeyEvent::setSpontaneous(&event); // as from the window system
            // Calls notify directly because sendEvent would clear the spontaneous flag. notify
            // also hands a wheel event the slider ignores on to its parents, which is how it
            // reaches the page.
            qApp->notify(slider, &event);
        };
        // Towards the end that has room: the page scrolls, the value stays.
        wheel(scrolled > 0 ? 120 : -120);
        QCOMPARE(slider->value(), 4);
        QVERIFY(page->verticalScrollBar()->value() != scrolled);
        QCOMPARE(setting(QStringLiteral("compaction.threshold")), std::optional<QString>(QStringLiteral("0.70")));

        slider->setFocus(Qt::TabFocusReason);
        wheel(-120);
        // With the focus, the same kind of notch moves the slider one position, from 4 to 3, which
        // is stored as 0.50 + 3 × 0.05 = 0.65.
        QCOMPARE(slider->value(), 3);
        QTRY_COMPARE(setting(QStringLiteral("compaction.threshold")), std::optional<QString>(QStringLiteral("0.65")));
    }

    // The rows cover each optional part alone and then both together, which also fixes their
    // order: pending first, then the iCloud wait. A count of zero must leave its part out
    // entirely.
    void syncStatusLine_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("awaiting");
        QTest::addColumn<QString>("tail");
        QTest::newRow("waiting") << 0 << 1 << QStringLiteral(" · sent 2, received 3, deleted 0 · waiting for iCloud to download 1 file(s)");
        QTest::newRow("queued") << 4 << 0 << QStringLiteral(" · sent 2, received 3, deleted 0 · 4 pending");
        QTest::newRow("both") << 4 << 1
                              << QStringLiteral(" · sent 2, received 3, deleted 0 · 4 pending · waiting for iCloud to download 1 file(s)");
    }

    void syncStatusLine()
    {
        QFETCH(int, pending);
        QFETCH(int, awaiting);
        QFETCH(QString, tail);
        // A status without a last run has no time or counts to show, so this text stands alone.
        QCOMPARE(SyncSettingsSection::statusText(SyncStatus{}), QStringLiteral("Not synced yet"));
        SyncStatus status;
        // The single-digit minute and second check the zero padding: 14, 5 and 9 must read
        // 14:05:09.
        status.lastRun = QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9));
        // The leading 2 and 3 are the sent and received counts in the expected text, and the fifth
        // value is the number of files still waiting for download.
        status.lastReport = SyncReport{2, 3, 0, 0, awaiting, {}};
        status.pending = pending;
        QCOMPARE(SyncSettingsSection::statusText(status), QStringLiteral("Last sync 14:05:09") + tail);
    }

    void syncChoosesAFolderAndRuns()
    {
        auto *section = mount(new SyncSettingsSection);
        auto *folder = section->findChild<QLabel *>(QStringLiteral("syncFolder"));
        auto *choose = section->findChild<QPushButton *>(QStringLiteral("chooseFolder"));
        auto *enabled = section->findChild<ToggleSwitch *>(QStringLiteral("syncEnabled"));
        auto *now = section->findChild<QPushButton *>(QStringLiteral("syncNow"));
        QCOMPARE(folder->text(), QStringLiteral("No sync folder chosen"));
        QCOMPARE(choose->text(), QStringLiteral("Choose folder…"));
        // Until a folder is chosen there is nothing to switch on or run, so the toggle and the
        // button must both refuse input.
        QVERIFY(!enabled->isEnabled());
        QVERIFY(!enabled->isChecked());
        QVERIFY(!now->isEnabled());
        QCOMPARE(section->findChild<QLabel *>(QStringLiteral("syncStatus"))->text(), QStringLiteral("Not synced yet"));

        // The order of the writes, as the settings map saw them.
        QList<QStringList> seen;
        // Each entry lists which of the three keys the map held, in a fixed order, and repeats in
        // a row are dropped. A map without a value yet counts as having none of them.
        settingsMapProvider.listen(section, [&seen](const AsyncValue<SettingsMap> &v) {
            QStringList keys;
            for (const QString &k : {QStringLiteral("sync.folderPath"), QStringLiteral("sync.folderBookmark"),
                                     QStringLiteral("sync.enabled")}) {
                if (v.valueOr({}).contains(k))
                    keys << k;
            }
            if (seen.isEmpty() || seen.last() != keys)
                seen << keys;
        });
        TempDir shared;
        const QString path = shared.path();
        // Must be installed before the click. It answers at once with a fixed path, so no dialog
        // opens.
        SyncSettingsSection::setFolderChooser([path](QWidget *) { return std::optional<QString>(path); });
        QTest::mouseClick(choose, Qt::LeftButton);
        // Waiting for this key is enough: it is written last, so the path and the bookmark can be
        // compared straight away.
        QTRY_COMPARE(setting(QStringLiteral("sync.enabled")), std::optional<QString>(QStringLiteral("1")));
        QCOMPARE(setting(QStringLiteral("sync.folderPath")), std::optional<QString>(path));
        // The bookmark key exists with an empty value; a missing key would give nullopt and fail.
        QCOMPARE(setting(QStringLiteral("sync.folderBookmark")), std::optional<QString>(QString()));
        // The final entry is the full list that the earlier ones are measured against. A state
        // holding just the path passes as its first element, while one holding just sync.enabled
        // would be compared with the path and fail.
        QCOMPARE(seen.last(), (QStringList{QStringLiteral("sync.folderPath"), QStringLiteral("sync.folderBookmark"),
                                           QStringLiteral("sync.enabled")}));
        for (const QStringList &keys : seen) // never a later key without the earlier ones
            QVERIFY(keys == seen.last().mid(0, keys.size()));
        // It runs at once: this computer's device file appears in the shared folder.
        QTRY_VERIFY_WITH_TIMEOUT(syncServiceProvider.read().lastRun.has_value(), 20000);
        QTRY_VERIFY(section->findChild<QLabel *>(QStringLiteral("syncStatus"))->text().startsWith(QStringLiteral("Last sync ")));
        QVERIFY(!QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QCOMPARE(folder->text(), path);
        QCOMPARE(choose->text(), QStringLiteral("Change…"));
        QTRY_VERIFY(enabled->isChecked() && enabled->isEnabled());
        QTRY_VERIFY(now->isEnabled());
        shootSettings(m_window.get(), QStringLiteral("settings-sync-section.png"));

        // Off keeps the folder.
        QTest::mouseClick(enabled, Qt::LeftButton);
        // Switching off stores "0" and keeps the key, and the folder path stays so that sync can
        // be switched on again without choosing anew.
        QTRY_COMPARE(setting(QStringLiteral("sync.enabled")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(setting(QStringLiteral("sync.folderPath")), std::optional<QString>(path));
        QTRY_VERIFY(!enabled->isChecked());
        QCOMPARE(folder->text(), path);

        // A cancelled chooser writes nothing.
        SyncSettingsSection::setFolderChooser([](QWidget *) { return std::optional<QString>(); });
        // Taken after the toggle's write has landed, so a difference later can only come from the
        // cancelled choice.
        const SettingsMap before = waitTask(m_db->getAllSettings());
        QTest::mouseClick(choose, Qt::LeftButton);
        // Nothing visible marks the absence of a write, so polling would pass at once; the
        // database has to settle before the maps are compared.
        settleDatabase(*m_db); // a write the click started would have landed by now
        QCOMPARE(waitTask(m_db->getAllSettings()), before);
    }

    void syncShowsTheLastError()
    {
        // An existing plain file stands in for the folder, so the path is real but a sync run into
        // it fails.
        TempDir files;
        const QString notAFolder = files.write(QStringLiteral("plain.txt"), "x");
        auto *section = mount(new SyncSettingsSection);
        SyncSettingsSection::setFolderChooser([notAFolder](QWidget *) { return std::optional<QString>(notAFolder); });
        QTest::mouseClick(section->findChild<QPushButton *>(QStringLiteral("chooseFolder")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(syncServiceProvider.read().lastError.has_value(), 20000);
        auto *error = section->findChild<QLabel *>(QStringLiteral("syncError"));
        // The label must carry the service's own error text. Reading the optional is allowed here
        // because the line above waited until it had a value.
        QTRY_COMPARE(error->text(), *syncServiceProvider.read().lastError);
        QVERIFY(error->isVisible());
        QVERIFY(!error->text().isEmpty());
    }
};

// Supplies main with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestSettingsTabs)
#include "tst_settings_tabs_gui.moc"
