// The Server tab and its panels over the fake companion server, a real store, the session keyring
// and a stand-in Tailscale tool: the tab's states, the header, the operation runner with its busy
// guard, early end and Cancel, rotation, forget, pairing another device, the install entry, memory
// for models and the package update.
#include "companion/bundled_package.h"
#include "companion/server_providers.h"
#include "core/platform/secret_store.h"
#include "core/platform/tailscale_status.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_companion_server.h"
#include "installer_package.h"
#include "new_id.h"
#include "features/agents/new_agent_dialog.h"
#include "features/models/model_manager.h"
#include "features/server/engine_dialogs.h"
#include "features/server/install_package_dialog.h"
#include "features/server/logs_dialog.h"
#include "features/server/memory_limit.h"
#include "features/server/server_format.h"
#include "features/server/server_panel.h"
#include "features/server/server_tab.h"
#include "features/settings/settings_controls.h"
#include "keyring_lookup.h"
#include "screenshots.h"
#include "shown_window.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toast.h"
#include "ui/toggle_switch.h"
#include "wait_task.h"
#include "database_settled.h"
#include "dialog_shot.h"
#include "theme_shot.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QStackedWidget>
#include <QRadioButton>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// The fake's memory object with members of its limit replaced.
Json memoryWith(const FakeCompanionServer &fake, const Json &limitPatch)
{
    // The assignment takes a copy, so the patch changes what the caller passes on and leaves the
    // fake's own status as it was. Limit members that the patch doesn't name keep the fake's
    // values.
    Json memory = fake.status()["memory"];
    // A default-constructed patch is a JSON null, whose begin equals its end, so the loop does
    // nothing and the memory comes back unpatched. A null member is copied as null, which differs
    // from leaving the member out.
    for (auto it = limitPatch.begin(); it != limitPatch.end(); ++it)
        memory["limit"][it.key()] = it.value();
    return memory;
}

// Returns an empty string both when no toast is up and when the current one is not a ToastCard, so
// comparing it with a text also proves that a toast is showing.
QString toastText()
{
    auto *toast = qobject_cast<ToastCard *>(currentToast());
    return toast ? toast->message() : QString();
}

} // namespace

// Each test runs against its own data folder, database handle and shown window, built in init()
// and taken down in cleanup(). The usual path is pair() to store a server, mountTab() to put the
// tab on screen, onePanel() to wait for its loaded panel, then clicks on widgets found by object
// name. Results are read from the panel's log, the toast, the requests the fake recorded, the
// database and the keyring.
class TestServerPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<DataFolder> m_data;
    // Holds the scripted tailscale tool. It has to exist before tailscaleAnswers() runs, and it
    // lives until the next init() replaces it.
    std::unique_ptr<TempDir> m_bin;
    // Owns the tab under test through its central widget, and is also the window whose DialogHost
    // the tests look dialogs up in.
    std::unique_ptr<QMainWindow> m_window;
    // The same store the widgets use, taken from the provider so that a test can write rows behind
    // the panel's back and read what an operation stored.
    std::shared_ptr<AppDatabase> m_db;

    // Writes a shell script that sleeps, prints the given text and exits, then makes it the sole
    // candidate for the Tailscale binary. Each call overwrites the same file, so the last answer
    // counts. A delay of 1.5 becomes "sleep 1.5", which keeps the tab in its checking state long
    // enough to be looked at.
    void tailscaleAnswers(const QByteArray &out, double delaySeconds = 0)
    {
        // The quoted 'EOF' stops the shell from expanding dollar signs or backticks in the answer,
        // so the JSON is printed as given. An answer with a line that is just EOF would be cut
        // there.
        const QString path = m_bin->write(QStringLiteral("tailscale"),
                                          "#!/bin/sh\nsleep " + QByteArray::number(delaySeconds) + "\ncat <<'EOF'\n" + out + "\nEOF\n");
        // A freshly written file is not executable. The owner's execute bit is added to the
        // permissions it already has.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        TailscaleStatus::setBinaryCandidates({path});
    }
    // Pairs through the real pairing service and blocks until it is done, so the server row and
    // its secrets are stored when this returns. The host asked for is localhost in every case; a
    // test that needs another one sets it on the fake first.
    Server pair(FakeCompanionServer &fake, const QString &device = QStringLiteral("Ann's laptop"))
    {
        // Has to come before pairing, because it points the client at the port this particular
        // fake listens on.
        reachFakeCompanion(fake.port());
        return waitTask(pairingServiceProvider.read()->pair(fake.code(), device, QStringLiteral("localhost"))).server;
    }
    // The tab as the user meets it: on screen. A widget put into a shown window appears a turn later.
    ServerTab *mountTab()
    {
        auto *tab = new ServerTab;
        auto *scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setWidget(tab);
        // The window takes ownership of the scroll area and disposes of the previous central
        // widget, so a second mountTab() in one test replaces the first tab and pointers into the
        // old one must not be used.
        m_window->setCentralWidget(scroll);
        // Runs the event loop while waiting. Failure is reported as a null pointer, because
        // QVERIFY returns without a value and so can't be used in a function that returns one;
        // callers check the result.
        if (!QTest::qWaitFor([&] { return tab->isVisible(); }, 10000))
            return nullptr;
        return tab;
    }
    // Waits until the tab has exactly one panel and that panel is visible with its facts label in
    // place, so callers can read the header straight away. It returns null if any of this takes
    // more than ten seconds.
    ServerPanel *onePanel(ServerTab *tab)
    {
        // A null tab is accepted, which lets tests write onePanel(mountTab()) and check once for
        // both steps.
        if (!tab || !QTest::qWaitFor([&] { return tab->panels().size() == 1; }, 10000))
            return nullptr;
        ServerPanel *panel = tab->panels().first();
        if (!QTest::qWaitFor([&] { return panel->isVisible() && panel->findChild<QLabel *>(QStringLiteral("facts")) != nullptr; },
                             10000))
            return nullptr;
        return panel;
    }
    // Searches inside one engine's card, since names such as start, switch and logs are shared by
    // several cards. It returns null while the card or its button doesn't exist, so callers wait
    // for it before clicking.
    static QPushButton *engineButton(ServerPanel *panel, const QString &engine, const QString &name)
    {
        auto *card = panel->findChild<EngineCard *>(QStringLiteral("engine:") + engine);
        return card ? card->findChild<QPushButton *>(name) : nullptr;
    }
    // Picks an entry of the panel's "more" menu by its exact text, including the ellipsis
    // character where the entry has one. A failed check in here leaves this helper and marks the
    // test as failed, but the calling test goes on to its next line.
    void chooseMore(ServerPanel *panel, const QString &text)
    {
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("more")), Qt::LeftButton);
        QMenu *menu = nullptr;
        // The search is repeated while events run, because the menu may not exist yet right after
        // the click; the condition also stores the menu it found.
        QVERIFY(QTest::qWaitFor([&] { return (menu = panel->findChild<QMenu *>(QStringLiteral("moreMenu"))) != nullptr; }, 5000));
        for (QAction *a : menu->actions()) {
            if (a->text() == text) {
                // The popup is closed before the entry takes effect, so that it no longer holds
                // the input when the entry opens a dialog.
                menu->close();
                // The menu's own triggered signal is emitted by hand, so this reaches handlers
                // connected to the menu. A handler connected to a single action's triggered signal
                // would not run.
                Q_EMIT menu->triggered(a);
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no entry ") + text));
    }
    // Waits for a confirmation card to be on top and clicks its continue or cancel button. The
    // object name is checked because other dialogs share the same host.
    void answerConfirm(bool yes)
    {
        DialogHost *host = DialogHost::of(m_window.get());
        // topCard() is null while no dialog is open, so it is tested before the name is read.
        QVERIFY(QTest::qWaitFor([&] { return host->topCard() && host->topCard()->objectName() == QLatin1String("confirm"); }, 5000));
        QTest::mouseClick(host->topCard()->findChild<QPushButton *>(yes ? QStringLiteral("continue") : QStringLiteral("cancel")),
                          Qt::LeftButton);
    }

private Q_SLOTS:
    // Runs once, before the first test. The home folder is isolated before anything else so that
    // no test touches the user's own data, and the test certificate authority is checked here so
    // that a broken one stops the run with its error text.
    void initTestCase()
    {
        isolateHome();
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
    }

    // Runs before each test. The order matters: the data folder comes before the database is read
    // from its provider, the script folder before tailscaleAnswers() writes into it, and the
    // window last, when all that a tab reads is in place.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_bin = std::make_unique<TempDir>();
        // The default answer is a connected node. Its DNS name ends in a dot, as fully qualified
        // names do. Tests that need another state call tailscaleAnswers() again before mounting
        // the tab.
        tailscaleAnswers("{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"box.tail1234.ts.net.\",\"TailscaleIPs\":[\"100.64.0.9\"]}}");
        m_db = databaseProvider.read();
        // Ten seconds between polls leaves most status requests to the tests, which click refresh
        // or invalidate the provider instead of waiting for the timer.
        setServerStatusInterval(10s);
        m_window = shownWindow({860, 900});
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Takes things down in the reverse order of use: the window with its panels first, then this
    // handle on the database, then the folder that holds the data. Removing the folder earlier
    // would pull the files from under widgets still using them.
    void cleanup()
    {
        m_window.reset();
        m_db.reset();
        m_data.reset();
        // The candidate list is global, so it is put back; otherwise it would go on naming a
        // script in this test's folder.
        TailscaleStatus::setBinaryCandidates(TailscaleStatus::defaultBinaryCandidates());
    }

    void formatsAndStates()
    {
        // Uptime is cut down, not rounded: 3599 seconds is 59.98 minutes and reads 59m. From a day
        // upwards the minutes are dropped, so 90061 seconds, one day, one hour, one minute and one
        // second, reads 1d 1h. An unknown uptime gives an empty text, unlike zero, which gives 0m.
        const QList<std::pair<std::optional<qint64>, QString>> uptimes{
            {std::nullopt, ""}, {0, "0m"}, {3599, "59m"}, {3600, "1h 0m"}, {90061, "1d 1h"}};
        for (const auto &[s, text] : uptimes)
            QCOMPARE(formatUptime(s), text);
        const qint64 gb = 1024LL * 1024 * 1024;
        // KB values are rounded to whole numbers, so 1536 bytes, 1.5 KB, reads 2 KB, while MB and
        // above keep one decimal. The last entry is 1101005 bytes, just over 1.05 MB, and so
        // rounds up to 1.1. TB is the largest unit, which is why 1024 TB isn't turned into a
        // bigger one.
        const QList<std::pair<qint64, QString>> sizes{{0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},
                                                      {1536, "2 KB"},      {1048576, "1.0 MB"},      {gb * 3 / 2, "1.5 GB"},
                                                      {gb * 1024 * 1024, "1024.0 TB"}, {1048576 + 104857 / 2 + 1, "1.1 MB"}};
        for (const auto &[b, text] : sizes)
            QCOMPARE(formatServerBytes(b), text);
        const KvColors &c = KvTheme::kv();
        // The three values pin the limits: three quarters used is still the normal colour, 0.76
        // already warns, and 0.91 is in the danger range.
        QCOMPARE(usedMemoryColor(0.75), c.accent);
        QCOMPARE(usedMemoryColor(0.76), c.warn);
        QCOMPARE(usedMemoryColor(0.91), c.danger);

        // The same status is changed step by step, because each state builds on the flags before
        // it: installed, then running, then healthy. The detail text is set from the start to show
        // that it appears just while the engine is running but not yet healthy.
        ServerEngineStatus e;
        e.detail = QStringLiteral("loading weights");
        QCOMPARE(engineState(e).text, QStringLiteral("not installed"));
        e.installed = true;
        QCOMPARE(engineState(e).text, QStringLiteral("stopped"));
        e.running = true;
        QCOMPARE(engineState(e).text, QStringLiteral("starting (loading weights)"));
        QCOMPARE(engineState(e).tone, EngineState::Tone::warning);
        e.healthy = true;
        QCOMPARE(engineState(e).text, QStringLiteral("running"));
        QCOMPARE(engineDetail(e), QString()); // no model, no flags, an empty url
        e.model = QStringLiteral("m");
        e.flags = {QStringLiteral("--language-only"), QStringLiteral("--disable-ane")};
        e.url = QStringLiteral("https://h:8443/v1");
        // The parts are joined in a fixed order, model, flags, address, with the same separator
        // between them; the check with nothing filled in shows that empty parts leave no
        // separators behind.
        QCOMPARE(engineDetail(e), QStringLiteral("m  ·  --language-only --disable-ane  ·  https://h:8443/v1"));
    }

    // Checks the rule that decides whether a paired server is the computer the app runs on; the
    // memory dialog words its warnings by that answer.
    void whichServerIsThisComputer()
    {
        TailscaleStatus self;
        self.dnsName = QStringLiteral("box.tail1234.ts.net");
        const std::optional<TailscaleStatus> none;
        const QList<std::tuple<std::optional<QString>, std::optional<TailscaleStatus>, bool>> cases{
            {std::nullopt, self, false},
            {QStringLiteral("  LOCALHOST "), none, true},
            {QStringLiteral("127.0.0.1:8446"), none, true},
            {QStringLiteral("https://box.tail1234.ts.net.:8446/status"), self, true},
            {QStringLiteral("mini.tail1234.ts.net"), self, false},
            {QStringLiteral("box"), self, true},
            {QStringLiteral("box.other.net"), self, false},
            {QStringLiteral("box"), none, false},
            // Full-form IPv6 addresses compare whole; a port is cut from the bracketed form only.
            {QStringLiteral("fd7a:115c:a1e0::1"), TailscaleStatus{.dnsName = QStringLiteral("fd7a:115c:a1e0::2")}, false},
            {QStringLiteral("[fd7a:115c:a1e0::2]:8446"), TailscaleStatus{.dnsName = QStringLiteral("fd7a:115c:a1e0::2")}, true},
        };
        for (const auto &[host, status, expected] : cases)
            QVERIFY2(serverIsThisMac(host, status) == expected, qPrintable(host.value_or(QStringLiteral("(none)"))));
        // Takes megabytes and divides by 1024, with a decimal just where the result isn't whole:
        // 8000 / 1024 is 7.8125 and reads 7.8 GB, 49152 / 1024 is exactly 48.
        const QList<std::pair<qint64, QString>> gbs{{49152, "48 GB"}, {24576, "24 GB"}, {8000, "7.8 GB"}, {1536, "1.5 GB"}, {0, "0 GB"}};
        for (const auto &[mb, text] : gbs)
            QCOMPARE(formatGb(mb), text);
    }

    void theTabFollowsTheServerListAndTailscale()
    {
        // The answer has to be slow, or the checks on the "Checking" texts below could come after
        // the tool had replied. It also has no Self part, which shows that the running state alone
        // is enough for the row to go online.
        tailscaleAnswers("{\"BackendState\":\"Running\"}", 1.5);
        ServerTab *tab = mountTab();
        QVERIFY(tab);
        auto *row = tab->findChild<SettingsRow *>(QStringLiteral("tailscale"));
        QCOMPARE(row->titleLabel()->text(), QStringLiteral("Checking Tailscale…"));
        QVERIFY(row->subtitleLabel()->text().startsWith(QStringLiteral("Korvane reaches the server only through Tailscale.")));
        QVERIFY(row->subtitleLabel()->text().contains(ServerTab::kTailscaleDownload));
        QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("tailscaleIcon"))->property("online").toBool(), false);
        QTRY_VERIFY_WITH_TIMEOUT(tab->findChild<QLabel *>(QStringLiteral("tailscaleIcon"))->property("online").toBool(), 15000);
        QCOMPARE(row->subtitleLabel()->text(), QStringLiteral("The server and its control API are reached over the tailnet only."));

        // Waited for, since the server list comes from the database and the introduction appears
        // once the list is known to be empty.
        QTRY_VERIFY(tab->findChild<QWidget *>(QStringLiteral("intro"))->isVisible());
        QVERIFY(tab->findChild<QPushButton *>(QStringLiteral("pair"))->isVisible());
        QVERIFY(tab->findChild<QPushButton *>(QStringLiteral("installPackage"))->isVisible());
        QVERIFY(!tab->findChild<QPushButton *>(QStringLiteral("pairAnother"))->isVisible());

        FakeCompanionServer first;
        const Server a = pair(first);
        // Nothing tells the tab about the new server here; the panel must appear because the tab
        // watches the stored list.
        QTRY_COMPARE_WITH_TIMEOUT(tab->panels().size(), 1, 10000);
        QVERIFY(!tab->findChild<QWidget *>(QStringLiteral("intro"))->isVisible());
        QVERIFY(tab->findChild<QPushButton *>(QStringLiteral("pairAnother"))->isVisible());
        // A second row, paired later (it need not answer for its panel to show; its polls stay on loopback).
        const QDateTime later = a.pairedAt.addSecs(60);
        // Written straight to the store instead of being paired, so there is no token and no fake
        // behind it. The dates lie a minute after the first server's, which fixes the order
        // checked below.
        ServerPatch lab = ServerPatch::insert(QStringLiteral("srv-lab"), QStringLiteral("Lab"),
                                                        QStringLiteral("127.0.0.1"), QStringLiteral("https://127.0.0.1:9"),
                                                        later, later, later);
        waitTask(m_db->run([lab](DbContext &ctx) { ctx.upsert(lab); }));
        QTRY_COMPARE_WITH_TIMEOUT(tab->panels().size(), 2, 10000);
        // The panels follow the time of pairing, the older server first.
        QCOMPARE(tab->panels().at(0)->server().id, a.id);
        QCOMPARE(tab->panels().at(1)->server().id, QStringLiteral("srv-lab"));
    }

    void theHeaderShowsTheStatusAndKeepsItWhenAPollFails()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // The texts come from the fake's default status, so a change there has to be matched here.
        // An uptime of one hour shows as 1h 0m, in line with formatUptime().
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("facts"))->text(),
                 QStringLiteral("korvaneServer 0.9.9  ·  keys v1  ·  macOS 15.2  ·  up 1h 0m  ·  465.7 GB free  ·  Tailscale online, SSH on"));
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("memoryText"))->text(),
                 QStringLiteral("18.6 GB of 64.0 GB  ·  wired 3.7 GB"));
        QTRY_VERIFY(panel->findChild<QWidget *>(QStringLiteral("engine:ostrel")));
        // The search engine's card offers no model switch, because there is no model to choose for
        // it.
        QCOMPARE(panel->findChild<EngineCard *>(QStringLiteral("engine:searxng"))->findChild<QPushButton *>(QStringLiteral("switch")),
                 nullptr);
        // Both the header and a card far down are waited for before the pictures are taken, as
        // widgets may exist before they are visible.
        QTRY_VERIFY(panel->findChild<QLabel *>(QStringLiteral("facts"))->isVisible());
        QTRY_VERIFY(panel->findChild<QWidget *>(QStringLiteral("engine:searxng"))->isVisible());
        // Goes through both themes on the same panel, so it also proves that widgets already on
        // screen take over a new palette. The dark theme stays applied afterwards.
        for (const auto &[brightness, name] : {std::pair{Brightness::Light, "server_tab_light.png"}, std::pair{Brightness::Dark, "server_tab_dark.png"}}) {
            applyKvTheme(kvThemeData(brightness));
            QApplication::processEvents(); // let the new palette reach every widget
            const QImage shot = screenshot(m_window.get(), QLatin1String(name));
            QVERIFY(!shot.isNull());
            // The tab is drawn in the theme just chosen, not the other one.
            const KvColors &now = brightness == Brightness::Dark ? KvColors::dark() : KvColors::light();
            // Checking for the chosen theme alone would miss a few widgets left in the old
            // colours. So more than half of the picture must have the surfaces of the new theme
            // and less than a twentieth those of the other.
            const KvColors &other = brightness == Brightness::Dark ? KvColors::light() : KvColors::dark();
            QVERIFY2(surfaceShare(shot, now) > 0.5, qPrintable(QString::number(surfaceShare(shot, now))));
            QVERIFY2(surfaceShare(shot, other) < 0.05, qPrintable(QString::number(surfaceShare(shot, other))));
        }

        // Replaces the fake's normal status answer from here on. The earlier poll succeeded, so
        // the panel already holds a status that it must not throw away.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/status")).reply(FakeReply::json(500, nlohmann::ordered_json{{"error", "disk on fire"}}));
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QLabel *offline = nullptr;
        // The label is created when a poll fails, so its existence is the signal; the assignment
        // in the condition keeps it for the tooltip check.
        QTRY_VERIFY_WITH_TIMEOUT((offline = panel->findChild<QLabel *>(QStringLiteral("pollFailed"))) != nullptr, 10000);
        QVERIFY(!offline->toolTip().isEmpty());
        // The figures of the last good poll are still in the header next to the failure mark.
        QVERIFY(panel->findChild<QLabel *>(QStringLiteral("facts"))->text().startsWith(QStringLiteral("korvaneServer 0.9.9")));
    }

    // Covers the operation runner: the title it reports while busy, the refusal of a second
    // operation, and the log made from the server's events.
    void oneOperationAtATimeWithItsLog()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // The reply is prepared in full but its head is held back under the name "start", so the
        // operation stays in flight until the test releases it.
        fake.http()
            .on(QStringLiteral("POST"), QStringLiteral("/engines/router/start"))
            .reply(FakeCompanionServer::events({nlohmann::ordered_json{{"line", "loading"}}, nlohmann::ordered_json{{"line", "listening"}},
                                                nlohmann::ordered_json{{"result", {{"engine", "router"}}}}})
                       .holdHead(QStringLiteral("start")));
        QTRY_VERIFY(engineButton(panel, QStringLiteral("router"), QStringLiteral("start")));
        QTest::mouseClick(engineButton(panel, QStringLiteral("router"), QStringLiteral("start")), Qt::LeftButton);
        QTRY_COMPARE(panel->busy(), std::optional<QString>(QStringLiteral("Start llama.cpp router")));
        QVERIFY(panel->findChild<QPushButton *>(QStringLiteral("cancel"))->isVisible());
        // The request has reached the server, so the panel is busy with real work when the second
        // operation is tried.
        QTRY_COMPARE(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/engines/router/start")).size(), 1);
        // A second operation: the busy toast, and nothing reaches the server.
        chooseMore(panel, QStringLiteral("Update engines (brew upgrade)"));
        // Compared without waiting: the refusal is decided on the spot, and the toast names the
        // operation in progress.
        QCOMPARE(toastText(), QStringLiteral("Wait for \"Start llama.cpp router\" to finish"));
        QCOMPARE(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/update")).size(), 0);
        fake.http().release(QStringLiteral("start"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->busy(), 10000);
        // The log opens with the operation's title, then has one line for each line event in
        // order, then the closing mark. The result event ends the operation and adds no line of
        // its own.
        QCOMPARE(panel->logLines(), (QStringList{QStringLiteral("› Start llama.cpp router"), QStringLiteral("loading"),
                                                 QStringLiteral("listening"), QStringLiteral("✓ Done")}));
        // A plain start raises no toast on success. What may still be up is the earlier busy
        // toast, which may or may not have faded by now.
        QVERIFY(toastText().isEmpty() || toastText().startsWith(QStringLiteral("Wait for")));
    }

    // A stream that closes without a result event must count as a failure, even though the
    // connection ended normally. For a rotation this matters most: nothing new may be stored
    // unless the server confirmed it.
    void anEarlyEndIsReportedAndARotationCutThatWayStoresNothing()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // Read before the rotation, to be compared with the keyring afterwards.
        const std::optional<QString> token = secretToolLookup(SecretStore::serverTokenName(server.id));
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/rotate")).reply(FakeReply::stream().event(nlohmann::ordered_json{{"line", "Rotating keys"}}).end());
        chooseMore(panel, QStringLiteral("Rotate API keys…"));
        answerConfirm(true);
        const QString cut = QStringLiteral("The server closed the connection before finishing");
        // Being idle isn't enough, since the panel is also idle before the operation has begun;
        // the third log line shows that it has run and ended.
        QTRY_VERIFY_WITH_TIMEOUT(!panel->busy() && panel->logLines().size() == 3, 10000);
        QCOMPARE(panel->logLines(), (QStringList{QStringLiteral("› Rotate keys"), QStringLiteral("Rotating keys"), QStringLiteral("✗ ") + cut}));
        QCOMPARE(toastText(), cut);
        // Waits until outstanding database work is over, so that the checks that nothing changed
        // can't pass just because a write was still on its way.
        settleDatabase(*m_db); // the failed rotation has ended everything it started
        QCOMPARE(toastText(), cut); // no rotation toast follows
        // Key version 1 is what pairing stored, so the row wasn't touched.
        QCOMPARE(waitTask(m_db->run([](DbContext &ctx) { return ctx.select<Server>(QStringLiteral("SELECT * FROM servers")); }))
                     .first()
                     .keyVersion,
                 1);
        // The device token is the same as before, so the panel can still talk to the server.
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(server.id)), token);
    }

    // The counterpart of the cut-off rotation: the fake's normal answer carries the rotation to
    // its end, and the profile's key in the keyring must have changed.
    void aFinishedRotationStoresTheNewKeys()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // Pairing creates the profiles, so the list can't be empty. The first one is followed by
        // its id, which names its keyring entry before and after the rotation.
        const QList<Profile> before = waitTask(m_db->run([](DbContext &ctx) {
            return ctx.select<Profile>(QStringLiteral("SELECT * FROM profiles ORDER BY sort_order, created_at"));
        }));
        QVERIFY(!before.isEmpty());
        const std::optional<QString> oldKey = secretToolLookup(SecretStore::profileKeyName(before.first().id));
        QVERIFY(oldKey);
        chooseMore(panel, QStringLiteral("Rotate API keys…"));
        answerConfirm(true);
        QTRY_COMPARE_WITH_TIMEOUT(toastText(), QStringLiteral("Keys rotated and stored"), 10000);
        const std::optional<QString> newKey = secretToolLookup(SecretStore::profileKeyName(before.first().id));
        QVERIFY(newKey);
        // The entry has been overwritten under the same name; looking it up again gives a
        // different key.
        QVERIFY(*newKey != *oldKey);
        // The refreshed status shows the new key version, and its poll has finished with the store.
        QTRY_VERIFY_WITH_TIMEOUT(serverStatusProvider(server.id).read().hasData()
                                     && serverStatusProvider(server.id).read().requireValue().keyVersion == 2, 10000);
        // The refresh above may still be writing what it learned, so the store is left to settle
        // before the requests are counted.
        settleDatabase(*m_db);
        // The new keys came with the rotation's own answer. A request to /keys would mean that
        // they were being fetched a second time.
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/keys")).size(), 0);
    }

    // A server may send part of a stream and then go silent. Cancel has to free the panel at once
    // and really end the request, not just hide it.
    void cancelFreesAPanelWhoseStreamStalled()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // One line event is sent and the rest held, so the operation is caught in mid-stream, not
        // before its first byte.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update")).reply(FakeReply::stream().event(nlohmann::ordered_json{{"line", "brew upgrade"}}).hold(QStringLiteral("stall")));
        chooseMore(panel, QStringLiteral("Update engines (brew upgrade)"));
        // Two lines, the title and "brew upgrade", show that the stream has been read up to the
        // point where it stalls.
        QTRY_COMPARE_WITH_TIMEOUT(panel->logLines().size(), 2, 10000);
        QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
        // No waiting here: cancelling frees the panel within the click itself, and the log is
        // closed with its own failure line.
        QCOMPARE(panel->busy(), std::nullopt);
        QCOMPARE(panel->logLines().last(), QStringLiteral("✗ Cancelled"));
        QVERIFY(!panel->findChild<QPushButton *>(QStringLiteral("cancel"))->isVisible());
        // The request itself ended: its connection is closed, not left reading.
        QVERIFY(fake.http().waitForClientDisconnects(1, 10000));
        // Free again: the next operation runs.
        QTest::mouseClick(engineButton(panel, QStringLiteral("router"), QStringLiteral("start")), Qt::LeftButton);
        // The log starts anew with each operation, so this mark belongs to the router's start and
        // not to the cancelled update.
        QTRY_VERIFY_WITH_TIMEOUT(panel->logLines().contains(QStringLiteral("✓ Done")), 10000);
        // Lets go of the reply still held under this name before the fake is destroyed.
        fake.http().release(QStringLiteral("stall"));
    }

    // Cancelled operations close their connections: after six against a server that never answers,
    // the next poll still gets through.
    void sixCancelsLeaveTheServerReachable()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // The fake takes the request and doesn't reply at all, so each operation can end just by
        // being cancelled.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/update")).reply(FakeReply::never(QStringLiteral("stuck")));
        for (int i = 0; i < 6; ++i) {
            // Counted in each round, because waiting for one more request proves that this round's
            // operation reached the server before it is cancelled.
            const int before = fake.http().requests(QStringLiteral("POST"), QStringLiteral("/update")).size();
            chooseMore(panel, QStringLiteral("Update engines (brew upgrade)"));
            QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/update")).size(), before + 1, 10000);
            QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
            // The count of closed connections adds up over the fake's life, so the third round
            // waits for three. Waiting here makes sure that one connection is gone before the next
            // is opened.
            QVERIFY(fake.http().waitForClientDisconnects(i + 1, 10000));
        }
        // The poll timer may fire as well, so the test asks for more requests than before and not
        // for an exact number.
        const int polls = fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size();
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size() > polls, 10000);
        // The label exists while the last poll counts as failed, so its absence shows that the
        // poll got an answer and wasn't merely sent.
        QTRY_VERIFY_WITH_TIMEOUT(!panel->busy() && !panel->findChild<QLabel *>(QStringLiteral("pollFailed")), 10000);
        // Cancel is offered only where it ends a request.
        QVERIFY(!panel->findChild<QPushButton *>(QStringLiteral("cancel"))->isVisible());
    }

    // Pairing again after the server dropped this device: the next poll carries the new token at once.
    void repairingReplacesTheTokenEverywhere()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // From now on the fake accepts a token this device doesn't have, so the next poll with the
        // stored one is turned down.
        fake.setToken(QStringLiteral("device-token-2"));
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(panel->findChild<QLabel *>(QStringLiteral("pollFailed")), 10000);
        // Shows that the failed poll really went out with the old token, which makes the change
        // below meaningful.
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).last().header("Authorization"),
                 QByteArray("Bearer device-token-1"));

        // The second pairing goes through with a new code and the same device name, while the
        // panel is still on screen. The panel isn't rebuilt by the test, so it has to pick up the
        // new token by itself.
        fake.setCode(QStringLiteral("cedar-delta-ember-fjord-amber-bison"));
        (void)waitTask(pairingServiceProvider.read()->pair(fake.code(), QStringLiteral("Ann's laptop"), QStringLiteral("localhost")));
        // Taken after the pairing, so that the header checked next belongs to a request sent with
        // the new token already stored.
        const int polls = fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size();
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).size() > polls, 10000);
        QCOMPARE(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/status")).last().header("Authorization"),
                 QByteArray("Bearer device-token-2"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->findChild<QLabel *>(QStringLiteral("pollFailed")), 10000);
    }

    // The dialog has two ways to name a model, the list and the text field, and the typed name
    // wins while there is one. It is opened directly with a hand-made status, without a server or
    // a panel.
    void theSwitchDialogFollowsTheTypedName()
    {
        ServerEngineStatus ostrel;
        ostrel.key = QStringLiteral("ostrel");
        ostrel.title = QStringLiteral("Ostrel");
        ostrel.model = QStringLiteral("b");
        ostrel.flags = {QStringLiteral("--disable-ane")};
        // The list holds the running model "b" in second place, so a preselection of "b" can't be
        // confused with simply choosing the first row.
        ostrel.models = {{QStringLiteral("a"), 1024}, {QStringLiteral("b"), 2048}};
        auto *dialog = new SwitchModelDialog(ostrel);
        (void)DialogHost::of(m_window.get())->open(dialog);
        // Returns a list, not a single id, so that the checks can tell no choice, one choice and
        // several choices apart.
        const auto checked = [dialog] {
            QStringList ids;
            for (auto *radio : dialog->findChildren<QRadioButton *>())
                if (radio->isChecked())
                    ids << radio->property("fileId").toString();
            return ids;
        };
        QCOMPARE(checked(), QStringList{QStringLiteral("b")});
        QVERIFY(dialog->findChild<ToggleSwitch *>(QStringLiteral("disableAne"))->isChecked());
        QVERIFY(!dialog->findChild<ToggleSwitch *>(QStringLiteral("languageOnly"))->isChecked());
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("model"));
        // The spaces around the name are typed on purpose: chosenModel() must return it trimmed.
        QTest::keyClicks(field, QStringLiteral(" mlx/new "));
        QCOMPARE(checked(), QStringList{});
        QCOMPARE(dialog->chosenModel(), std::optional<QString>(QStringLiteral("mlx/new")));
        field->clear();
        // Emptying the field gives the choice back to the list, with the row that was selected
        // before the typing.
        QCOMPARE(checked(), QStringList{QStringLiteral("b")});
        QRadioButton *first = dialog->findChildren<QRadioButton *>().first();
        // Clicks near the left edge, on the button's mark. The row may be wider than its clickable
        // part, so a click in the middle, where mouseClick() aims by default, could miss it.
        QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(8, first->height() / 2));
        QCOMPARE(checked(), QStringList{QStringLiteral("a")});
        dialog->finish();
    }

    // Follows a switch from the button on the card to the body of the request, first with a typed
    // name and flags, then with the dialog left as it opened.
    void switchingSendsTheFlagsAndTheTrimmedName()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        DialogHost *host = DialogHost::of(m_window.get());
        QTRY_VERIFY(engineButton(panel, QStringLiteral("ostrel"), QStringLiteral("switch")));
        QTest::mouseClick(engineButton(panel, QStringLiteral("ostrel"), QStringLiteral("switch")), Qt::LeftButton);
        SwitchModelDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = qobject_cast<SwitchModelDialog *>(host->topCard())) != nullptr);
        // One click on each turns both on, so the fake's engine starts with neither flag set.
        QTest::mouseClick(dialog->findChild<ToggleSwitch *>(QStringLiteral("languageOnly")), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<ToggleSwitch *>(QStringLiteral("disableAne")), Qt::LeftButton);
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("model")), QStringLiteral("  mlx/new-model "));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("switch")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(panel->logLines().contains(QStringLiteral("✓ Done")), 10000);
        // The title uses the engine's display name and the trimmed model name, not what was typed.
        QCOMPARE(panel->logLines().first(), QStringLiteral("› Switch Ostrel to mlx/new-model"));
        auto sent = fake.http().requests(QStringLiteral("POST"), QStringLiteral("/engines/ostrel/switch"));
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent.first().json()["model"] == "mlx/new-model");
        // The flags are sent as an array in a fixed order, language-only first.
        QVERIFY(sent.first().json()["flags"] == nlohmann::ordered_json::array({"--language-only", "--disable-ane"}));

        QTRY_VERIFY(engineButton(panel, QStringLiteral("router"), QStringLiteral("switch")));
        QTest::mouseClick(engineButton(panel, QStringLiteral("router"), QStringLiteral("switch")), Qt::LeftButton);
        QTRY_VERIFY((dialog = qobject_cast<SwitchModelDialog *>(host->topCard())) != nullptr);
        // The router takes none of these flags, so its dialog has no toggles at all.
        QVERIFY(!dialog->findChild<ToggleSwitch *>());
        // Confirming without a change is allowed and sends the running model again.
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("switch")), Qt::LeftButton); // the running model
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/engines/router/switch")).size(), 1, 10000);
        sent = fake.http().requests(QStringLiteral("POST"), QStringLiteral("/engines/router/switch"));
        QVERIFY(sent.first().json()["model"] == "qwen3-8b");
        // With no flags to send, the member is still there as an empty array.
        QVERIFY(sent.first().json()["flags"] == nlohmann::ordered_json::array());
    }

    // Takes the dialog through its four states in turn: lines loaded, failed, loading again and
    // loaded but empty.
    void theLogsDialog()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // Two hundred lines are more than the view can show, which gives the scroll bar a range;
        // with a short log, the check for the end position would prove nothing.
        nlohmann::ordered_json many = nlohmann::ordered_json::array();
        for (int i = 1; i <= 200; ++i)
            many.push_back("line " + std::to_string(i));
        const QString path = QStringLiteral("/engines/ostrel/logs");
        fake.http().on(QStringLiteral("GET"), path).reply(FakeReply::json(200, nlohmann::ordered_json{{"lines", many}}));
        QTRY_VERIFY(engineButton(panel, QStringLiteral("ostrel"), QStringLiteral("logs")));
        QTest::mouseClick(engineButton(panel, QStringLiteral("ostrel"), QStringLiteral("logs")), Qt::LeftButton);
        LogsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = qobject_cast<LogsDialog *>(DialogHost::of(m_window.get())->topCard())) != nullptr, 10000);
        // lines() has a value once loading has succeeded. If it never does, the dialog's own
        // error, or "loading", becomes the failure message.
        QTRY_VERIFY2_WITH_TIMEOUT(dialog->lines(), qPrintable(dialog->error().value_or(QStringLiteral("loading"))), 10000);
        auto *text = dialog->findChild<QPlainTextEdit *>(QStringLiteral("lines"));
        QTRY_VERIFY(text->verticalScrollBar()->maximum() > 0);
        // The view opens at the end, where the newest lines are.
        QTRY_COMPARE(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum());

        fake.http().on(QStringLiteral("GET"), path).reply(FakeReply::json(500, nlohmann::ordered_json{{"error", "no log"}}));
        QTest::mouseClick(dialog->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->error(), 10000);
        // With an error on show there is no text to copy, so the button is off.
        QVERIFY(!dialog->findChild<QWidget *>(QStringLiteral("copy"))->isEnabled());
        fake.http().on(QStringLiteral("GET"), path).reply(
            FakeReply::json(200, nlohmann::ordered_json{{"lines", nlohmann::ordered_json::array()}}).holdHead(QStringLiteral("logs")));
        const qsizetype asked = fake.http().requests(QStringLiteral("GET"), path).size();
        QTest::mouseClick(dialog->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        // Checked at once after the click: a new request clears the old error right away, and the
        // held reply keeps the dialog in its loading state while the page is compared.
        QCOMPARE(dialog->error(), std::nullopt);
        QCOMPARE(dialog->findChild<QStackedWidget *>()->currentIndex(), 0); // the spinner
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().requests(QStringLiteral("GET"), path).size(), asked + 1, 10000);
        fake.http().release(QStringLiteral("logs"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->lines(), 10000);
        // An empty log is a successful answer, so a label of its own is shown instead of an error.
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("empty"))->isVisible());
        // Gives the clipboard a known text first. Copying an empty log must replace it with an
        // empty string, which could otherwise not be told from a button that did nothing.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(dialog->findChild<QWidget *>(QStringLiteral("copy")), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QString());
        dialog->finish();
    }

    // Follows one device from its chip to its removal on the server.
    void pairedDevicesAndRevoking()
    {
        FakeCompanionServer fake;
        // The name holds an apostrophe, a space and a slash. The fake removes the device below
        // just if the name arrives whole, so this also covers how it is encoded on the way.
        pair(fake, QStringLiteral("Ann's Mac/2"));
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        QWidget *device = nullptr;
        QTRY_VERIFY((device = panel->findChild<QWidget *>(QStringLiteral("device"))) != nullptr);
        QCOMPARE(device->property("deviceName").toString(), QStringLiteral("Ann's Mac/2"));
        QCOMPARE(device->toolTip(), QStringLiteral("Paired 2026-12-01T10:00:00Z as ann@example.com"));
        QTest::mouseClick(device->findChild<QWidget *>(QStringLiteral("revoke")), Qt::LeftButton);
        answerConfirm(true);
        QTRY_COMPARE_WITH_TIMEOUT(toastText(), QStringLiteral("Revoked Ann's Mac/2"), 10000);
        // The server's own list is checked, as the toast alone would only show what the panel
        // believes.
        QCOMPARE(fake.paired(), QStringList{});
        // The "none" label takes the place of the chips after the panel has fetched a fresh
        // status.
        QTRY_VERIFY_WITH_TIMEOUT(panel->findChild<QLabel *>(QStringLiteral("none")) != nullptr, 10000);

        // A device the server reports without dates.
        fake.patchStatus(nlohmann::ordered_json{{"paired", nlohmann::ordered_json::array({{{"name", "Phone"}}})}});
        QTest::mouseClick(panel->findChild<QWidget *>(QStringLiteral("refresh")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT((device = panel->findChild<QWidget *>(QStringLiteral("device"))) != nullptr, 10000);
        // Missing members leave their places empty, and the part with the user is dropped
        // altogether.
        QCOMPARE(device->toolTip(), QStringLiteral("Paired "));
    }

    // Goes through the menu entries that open a dialog or change the stored list, ending with the
    // server forgotten and the tab back at its introduction.
    void pairAnotherDeviceForgetAndInstall()
    {
        FakeCompanionServer fake;
        const Server server = pair(fake);
        ServerTab *tab = mountTab();
        ServerPanel *panel = onePanel(tab);
        QVERIFY(panel);
        DialogHost *host = DialogHost::of(m_window.get());

        chooseMore(panel, QStringLiteral("Pair another device…"));
        QTRY_VERIFY_WITH_TIMEOUT(host->topCard() && host->topCard()->objectName() == QLatin1String("pairingCode"), 10000);
        QCOMPARE(host->topCard()->findChild<QLabel *>(QStringLiteral("code"))->text(), fake.code());
        QTest::mouseClick(host->topCard()->findChild<QWidget *>(QStringLiteral("copy")), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), fake.code());
        QTest::mouseClick(host->topCard()->findChild<QPushButton *>(QStringLiteral("done")), Qt::LeftButton);
        // A closed card may stay for a moment, so the test waits for the host to be empty before
        // opening the next dialog.
        QTRY_COMPARE(host->openCount(), 0);

        // Stored without an SSH user: the installer opens with the host and no target.
        waitTask(m_db->run([id = server.id](DbContext &ctx) {
            // Written as plain SQL, which the store can't link to a table by itself; the touch
            // that follows announces the change to whoever watches the servers.
            ctx.execute(QStringLiteral("UPDATE servers SET ssh_user = NULL WHERE id = ?"), {id});
            ctx.touch(QStringLiteral("servers"));
        }));
        QTRY_VERIFY(!tab->panels().isEmpty());
        // The change may have rebuilt the panels, so the pointer is fetched again instead of using
        // the old one.
        panel = tab->panels().first();
        QTRY_VERIFY(!panel->server().sshUser);
        chooseMore(panel, QStringLiteral("Install or update the package over SSH…"));
        InstallPackageDialog *install = nullptr;
        QTRY_VERIFY((install = qobject_cast<InstallPackageDialog *>(host->topCard())) != nullptr);
        // All the fields are joined into one text, so the check doesn't depend on their number or
        // order.
        QStringList texts;
        for (QLineEdit *field : install->findChildren<QLineEdit *>())
            texts << field->text();
        QVERIFY2(texts.join(QLatin1Char(' ')).contains(QStringLiteral("localhost")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(!texts.join(QLatin1Char(' ')).contains(QStringLiteral("ann@")), qPrintable(texts.join(QLatin1Char('|'))));
        install->finish();
        QTRY_COMPARE(host->openCount(), 0);

        chooseMore(panel, QStringLiteral("Forget this server…"));
        answerConfirm(true);
        QTRY_COMPARE_WITH_TIMEOUT(tab->panels().size(), 0, 10000);
        // Checked without waiting: by the time the panel has gone, the token is out of the keyring
        // too.
        QCOMPARE(secretToolLookup(SecretStore::serverTokenName(server.id)), std::nullopt);
        QTRY_VERIFY(tab->findChild<QWidget *>(QStringLiteral("intro"))->isVisible());
    }

    // Builds the dialog straight from status data, with no window and no network, and checks the
    // range, start value, button and warning for each kind of limit.
    void theMemoryDialog()
    {
        const FakeCompanionServer fake;
        struct Case {
            const char *name;
            Json limit;
            bool thisMac;
            int minGb, maxGb; // 0, 0: no slider
            QString value, button;
            bool enabled;
            QString warning; // the start of the warning text, empty for none
            bool severe;
        };
        // The bounds are rounded inwards to whole gigabytes: 8000 / 1024 is 7.8 and becomes 8,
        // 100000 / 1024 is 97.7 and becomes 97. The start value is the current limit if one is
        // set, else the effective one, else half the memory, 32 of 64 GB. The warning reports what
        // is left over: 60 of 64 GB leaves 4 GB, while 90 GB is more than the machine has and
        // gives "almost nothing".
        const QList<Case> cases{
            {"bounds 8000..100000 from the effective limit", {}, false, 8, 97, "48 GB", "Set", true, {}, false},
            {"left to macOS at 24 GB", {{"effectiveMb", 24576}, {"recommendedMb", 0}}, false, 8, 97, "24 GB", "Set", true, {}, false},
            {"half the memory", {{"effectiveMb", nullptr}, {"recommendedMb", 0}}, false, 8, 97, "32 GB", "Set", true, {}, false},
            {"too low", {{"effectiveMb", 4096}, {"lowBelowMb", 8192}, {"recommendedMb", 6144}, {"minMb", 2048}},
             false, 2, 97, "4 GB", "Set anyway", true, "May be too low. The model this server runs takes about 6 GB; with 4 GB", true},
            {"too high for this computer", {{"effectiveMb", 61440}}, true, 8, 97, "60 GB", "Set anyway", true,
             "Too high for a Mac you are also working on. Only 4 GB is left", false},
            {"too high, only the remote threshold", {{"effectiveMb", 92160}, {"highAboveSharedMb", nullptr}},
             true, 8, 97, "90 GB", "Set anyway", true, "Too high for a Mac you are also working on. Only almost nothing", false},
            {"too high on another server", {{"effectiveMb", 92160}}, false, 8, 97, "90 GB", "Set anyway", true,
             "Too high. Only almost nothing is left for macOS on the server", false},
            {"unchanged", {{"currentMb", 40960}, {"automatic", false}}, false, 8, 97, "40 GB", "Set", false, {}, false},
            {"locked", {{"canSet", false}, {"cannotSetReason", "needs the installer"}}, false, 8, 97, "48 GB", "Cannot set yet", false, {}, false},
            {"one whole GB", {{"minMb", 8000}, {"maxMb", 8500}}, false, 0, 0, "8 GB", "Set", false, {}, false},
            {"no whole GB", {{"minMb", 8300}, {"maxMb", 9000}, {"effectiveMb", 8704}}, false, 0, 0, "8.5 GB", "Set", false, {}, false},
        };
        // Two cases have no slider. Bounds of 8000 to 8500 both round to 8, so there is one
        // possible value and nothing to choose. Bounds of 8300 to 9000 round to 9 and 8, an empty
        // range, so the dialog shows the limit as it is, 8704 / 1024 = 8.5 GB. In both the button
        // stays off.
        for (const Case &c : cases) {
            const auto memory = companion::ServerMemory::fromJson(memoryWith(fake, c.limit));
            MemoryLimitDialog dialog(memory, QStringLiteral("Studio"), c.thisMac);
            auto *slider = dialog.findChild<QSlider *>(QStringLiteral("memory-limit-slider"));
            // The slider must exist exactly when the case names a range; its bounds are then
            // compared below.
            QVERIFY2((slider != nullptr) == (c.maxGb > 0), c.name);
            if (slider) {
                QCOMPARE(slider->minimum(), c.minGb);
                QCOMPARE(slider->maximum(), c.maxGb);
            }
            QVERIFY2(dialog.findChild<QLabel *>(QStringLiteral("memory-limit-value"))->text() == c.value, c.name);
            auto *set = dialog.findChild<QPushButton *>(QStringLiteral("set"));
            QVERIFY2(set->text() == c.button, c.name);
            QVERIFY2(set->isEnabled() == c.enabled, c.name);
            auto *warning = dialog.findChild<QLabel *>(QStringLiteral("memory-limit-warning"));
            // The dialog is never shown, so isVisible() would be false throughout. isVisibleTo()
            // asks whether the box would show together with the dialog. The parent is tested
            // because the whole box around the label is hidden.
            QVERIFY2(warning->parentWidget()->isVisibleTo(&dialog) == !c.warning.isEmpty(), c.name);
            if (!c.warning.isEmpty()) {
                QVERIFY2(warning->text().startsWith(c.warning), qPrintable(warning->text()));
                // Too low a limit is marked as severe, because the model may not fit; the cases
                // with too high a limit are not.
                QCOMPARE(warning->property("severe").toBool(), c.severe);
            }
        }

        // Locked: the note explains the step, the slider still moves, the button stays off.
        const auto locked = companion::ServerMemory::fromJson(memoryWith(fake, {{"canSet", false}}));
        MemoryLimitDialog dialog(locked, QStringLiteral("Studio"), false);
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("memory-limit-cannot-set"))
                    ->text()
                    .startsWith(QStringLiteral("One more step is needed on Studio itself before this can be changed. ")));
        dialog.findChild<QSlider *>(QStringLiteral("memory-limit-slider"))->setValue(20);
        // The slider counts in gigabytes and the dialog answers in megabytes, so 20 becomes 20 ×
        // 1024 = 20480.
        QCOMPARE(dialog.mb(), 20480);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("memory-limit-value"))->text(), QStringLiteral("20 GB"));
        // In an unlocked dialog a moved slider would turn the button on; the lock outweighs the
        // change.
        QVERIFY(!dialog.findChild<QPushButton *>(QStringLiteral("set"))->isEnabled());

        // The row names where the figure comes from: left to macOS when it is automatic,
        // recommended when the set limit equals the recommendation.
        QCOMPARE(memoryLimitRowText(*locked.limit, false),
                 QStringLiteral("48 GB (left to macOS)  ·  locked until the installer is run on the server"));
        QCOMPARE(memoryLimitRowText(ServerMemoryLimit::fromJson(Json{{"currentMb", 49152}, {"recommendedMb", 49152}}), false),
                 QStringLiteral("48 GB (recommended)"));
    }

    // Each round has its own fake, pairs it, opens the dialog from the panel, accepts the
    // recommendation and compares the request and the toast. The server is forgotten at the end so
    // that the next round starts with an empty list.
    void changingTheMemoryLimit()
    {
        // On another server the recommendation goes back as "automatic"; on this computer as a figure.
        struct Case {
            // Decides whether the server counts as this computer: localhost does, the other name
            // isn't the one the Tailscale script reports.
            QString host;
            Json body;
            qint64 answerMb;
            QString toast;
            // The fake answers with status 409 and the toast's text as its error.
            bool refused = false;
            bool offScreen = false; // the tab leaves the screen while the dialog is open
        };
        const QList<Case> cases{
            {"mini.tail1234.ts.net", Json{{"automatic", true}}, 0, "Memory for models is left to macOS"},
            {"localhost", Json{{"mb", 49152}}, 49152, "Models may now use 48 GB. Restart the engine for a loaded model to follow it."},
            // A refusal shows the server's message.
            {"localhost", Json{{"mb", 49152}}, 0, "Run the installer on the server first", true},
            // The panel still exists: the choice is sent and its outcome shown.
            {"mini.tail1234.ts.net", Json{{"automatic", true}}, 0, "Memory for models is left to macOS", false, true},
        };
        for (const Case &c : cases) {
            const QString &host = c.host;
            const Json &body = c.body;
            FakeCompanionServer fake;
            // Set before pairing, because pair() always asks for localhost and the stored server
            // would otherwise be the same in all rounds.
            fake.setHost(host);
            fake.http().on(QStringLiteral("POST"), QStringLiteral("/memory-limit"))
                .reply(c.refused ? FakeReply::json(409, Json{{"error", c.toast.toStdString()}})
                                 : FakeReply::json(200, Json{{"memory", memoryWith(fake, {{"currentMb", c.answerMb}})},
                                                             {"restartAdvised", true}}));
            // The status starts with a fixed limit of 32 GB, which differs from the recommended 48
            // GB. So the recommendation is a real change, and both buttons can be used.
            fake.patchStatus(Json{{"memory", memoryWith(fake, {{"currentMb", 32768}, {"automatic", false}})}});
            const Server server = pair(fake);
            ServerTab *tab = mountTab();
            QVERIFY(tab);
            // The previous round's panel may still be there for a moment, so the id is checked as
            // well as the number of panels.
            QTRY_VERIFY(tab->panels().size() == 1 && tab->panels().first()->server().id == server.id);
            ServerPanel *panel = onePanel(tab);
            QVERIFY(panel);
            // Looks the label up again on each call and gives an empty text while there isn't
            // exactly one panel, so the waiting check never reads through a pointer to a panel
            // that has gone.
            const auto current = [tab]() -> QString {
                const QList<ServerPanel *> panels = tab->panels();
                const QLabel *label = panels.size() == 1 ? panels.first()->findChild<QLabel *>(QStringLiteral("memory-limit-current")) : nullptr;
                return label ? label->text() : QString();
            };
            QTRY_COMPARE(current(), QStringLiteral("32 GB"));
            DialogHost *host_ = DialogHost::of(m_window.get());
            // A click on a button not yet shown or still disabled does nothing. The tab may still rebuild
            // its panels as the last round's server goes, so the button is looked up afresh each time.
            QPushButton *change = nullptr;
            QTRY_VERIFY(tab->panels().size() == 1
                        && (change = tab->panels().first()->findChild<QPushButton *>(QStringLiteral("memory-limit-change")))
                        && change->isVisible() && change->isEnabled());
            // Taken again after the wait, to match the panel that the button was found in.
            panel = tab->panels().first();
            QTest::mouseClick(change, Qt::LeftButton);
            MemoryLimitDialog *dialog = nullptr;
            // The card of the previous round may still be fading out.
            QTRY_VERIFY_WITH_TIMEOUT((dialog = qobject_cast<MemoryLimitDialog *>(host_->topCard())) != nullptr
                                         && !dialog->isFinished(),
                                     10000);
            auto *recommended = dialog->findChild<QPushButton *>(QStringLiteral("memory-limit-recommended"));
            QCOMPARE(recommended->text(), QStringLiteral("Use recommended: 48 GB"));
            // The click moves the choice to the recommended value; the button then has nothing
            // more to offer, so its text changes and it is turned off.
            QTest::mouseClick(recommended, Qt::LeftButton);
            QCOMPARE(recommended->text(), QStringLiteral("Recommended"));
            QVERIFY(!recommended->isEnabled());
            if (c.offScreen) {
                // Hides the tab while the dialog, which belongs to the window's host, stays
                // usable. The panel still exists, and its operation must run to the end although
                // nobody sees it.
                m_window->centralWidget()->hide();
                QVERIFY(!panel->isVisible());
            }
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("set")), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(toastText(), c.toast, 10000);
            const auto sent = fake.http().requests(QStringLiteral("POST"), QStringLiteral("/memory-limit"));
            // One click must lead to one request, also when the server refuses it.
            QCOMPARE(sent.size(), 1);
            QVERIFY2(sent.first().json() == body, sent.first().body.constData());
            // The operation has to be over before the server is forgotten, or it would lose its
            // row while still running.
            QTRY_VERIFY(!panel->busy());
            waitTask(pairingServiceProvider.read()->forget(server.id));
        }

    }

    // Every dialog of the agents, the server and the model manager, opened through its own control
    // in a 1100 × 740 window, lies wholly inside it and centred.
    void everyDialogSitsCentredInTheWindow()
    {
        FakeCompanionServer fake;
        pair(fake);
        ServerTab *tab = mountTab();
        // The size is set before a dialog opens, since the positions below are measured against
        // it.
        m_window->resize(1100, 740);
        ServerPanel *panel = onePanel(tab);
        QVERIFY(panel);
        // The model manager and the agent dialog need a profile, so one of its own is stored here.
        // Nothing has to answer at its address for the dialogs to open.
        const QString profileId = newId();
        waitTask(m_db->upsertProfile(ProfilePatch::insert(profileId, QStringLiteral("Studio"), QStringLiteral("http://127.0.0.1:9/v1"),
                                                               QDateTime::currentDateTime(), QDateTime::currentDateTime())));
        const Profile profile = *waitTask(m_db->getProfile(profileId));
        // Returns a function to be run later, so the button is looked up when its case comes up
        // and not while the table is built. The panel's content may have been rebuilt by then.
        const auto click = [panel](const QString &name) {
            return [panel, name] {
                QPushButton *b = nullptr;
                QTRY_VERIFY((b = panel->findChild<QPushButton *>(name)) && b->isEnabled());
                QTest::mouseClick(b, Qt::LeftButton);
            };
        };
        const auto engine = [panel](const QString &name) {
            return [panel, name] {
                QTRY_VERIFY(engineButton(panel, QStringLiteral("ostrel"), name));
                QTest::mouseClick(engineButton(panel, QStringLiteral("ostrel"), name), Qt::LeftButton);
            };
        };
        // Finds a button inside a named part of the panel. It serves a device chip and an engine
        // card alike, as both hold buttons whose names are not unique in the panel.
        const auto chipButton = [panel](const char *chip, const char *button) {
            return [panel, chip, button] {
                QWidget *b = nullptr;
                QTRY_VERIFY(panel->findChild<QWidget *>(QLatin1String(chip))
                            && (b = panel->findChild<QWidget *>(QLatin1String(chip))->findChild<QWidget *>(QLatin1String(button))));
                QTest::mouseClick(b, Qt::LeftButton);
            };
        };
        // The card is the object name expected on top after opening. Four cases share "confirm",
        // so the screenshot's name is what tells them apart.
        const struct {
            QString name; // the screenshot's
            QString card;
            std::function<void()> open;
        } cases[] = {
            {QStringLiteral("pair"), QStringLiteral("pairDialog"), [tab] {
                 // The tab shows one of two pairing buttons, depending on whether a server is
                 // stored; the visible one is used.
                 auto *another = tab->findChild<QPushButton *>(QStringLiteral("pairAnother"));
                 QTest::mouseClick(another && another->isVisible() ? another : tab->findChild<QPushButton *>(QStringLiteral("pair")),
                                   Qt::LeftButton);
             }},
            {QStringLiteral("pairingCode"), QStringLiteral("pairingCode"),
             [this, panel] { chooseMore(panel, QStringLiteral("Pair another device…")); }},
            {QStringLiteral("rotate"), QStringLiteral("confirm"), [this, panel] { chooseMore(panel, QStringLiteral("Rotate API keys…")); }},
            {QStringLiteral("forget"), QStringLiteral("confirm"), [this, panel] { chooseMore(panel, QStringLiteral("Forget this server…")); }},
            {QStringLiteral("revoke"), QStringLiteral("confirm"), chipButton("device", "revoke")},
            {QStringLiteral("deleteModel"), QStringLiteral("confirm"), chipButton("engine:ostrel", "remove")},
            {QStringLiteral("installPackage"), QStringLiteral("installPackageDialog"),
             [this, panel] { chooseMore(panel, QStringLiteral("Install or update the package over SSH…")); }},
            {QStringLiteral("switchModel"), QStringLiteral("switchModel"), engine(QStringLiteral("switch"))},
            {QStringLiteral("installModel"), QStringLiteral("installModel"), engine(QStringLiteral("install"))},
            {QStringLiteral("logs"), QStringLiteral("logsDialog"), engine(QStringLiteral("logs"))},
            {QStringLiteral("memoryLimit"), QStringLiteral("memoryLimit"), click(QStringLiteral("memory-limit-change"))},
            {QStringLiteral("modelManager"), QStringLiteral("modelManagerDialog"),
             [this, profile] { (void)showModelManager(m_window.get(), profile); }},
            {QStringLiteral("newAgent"), QStringLiteral("newAgentDialog"), [this, profile] { (void)showNewAgentDialog(m_window.get(), profile); }},
        };
        DialogHost *host = DialogHost::of(m_window.get());
        // Where the window's content is on the screen.
        const QRect window(m_window->mapToGlobal(QPoint(0, 0)), m_window->size());
        for (const auto &c : cases) {
            const char *name = qPrintable(c.name);
            c.open();
            // A finished card may still be on top while it fades, and the confirmations follow
            // each other under the same name, so a card that has ended doesn't count.
            QTRY_VERIFY2_WITH_TIMEOUT(host->topCard() && host->topCard()->objectName() == c.card && !host->topCard()->isFinished(),
                                      name, 10000);
            DialogCard *card = host->topCard();
            // Content that arrives after opening (a log, a model list) may resize it first.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // Both rectangles are in screen coordinates, so they can be compared whatever the
            // card's parent is.
            const QRect at(card->mapToGlobal(QPoint(0, 0)), card->size());
            QVERIFY2(window.contains(at), qPrintable(c.name + QStringLiteral(" at %1,%2 %3×%4").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())));
            // Compares the gap on the left with the gap on the right. A card of odd width in an
            // even window can't be centred exactly, for example gaps of 309 and 310, so two pixels
            // are allowed.
            QVERIFY2(qAbs((at.left() - window.left()) - (window.right() - at.right())) <= 2, name);
            QVERIFY2(qAbs((at.top() - window.top()) - (window.bottom() - at.bottom())) <= 2, name);
            // Its own size, not a larger one it was laid out for.
            QCOMPARE(card->size(), DialogHost::cardSize(card, window.size()));
            shootDialog(m_window.get(), QStringLiteral("dialog_%1.png").arg(c.name), KvTheme::kv());
            // Closes the card without pressing any of its buttons, which for the confirmations
            // counts as a no.
            card->finish();
            QTRY_COMPARE(host->openCount(), 0);
        }
        // Every confirmation was answered "no": nothing changed on the server.
        QCOMPARE(fake.keyVersion(), 1);
        // The device opened for revoking is still paired.
        QCOMPARE(fake.paired().size(), 1);
        QCOMPARE(fake.http().requests(QStringLiteral("POST"), QStringLiteral("/engines/ostrel/remove")).size(), 0);
    }

    // Takes the picture of the locked dialog in both themes, with a limit of 90 GB on a machine
    // that has 64 GB.
    void theMemoryDialogScreenshots()
    {
        const FakeCompanionServer fake;
        const auto memory = companion::ServerMemory::fromJson(
            memoryWith(fake, {{"currentMb", 92160}, {"automatic", false}, {"canSet", false}}));
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            // The theme is applied before the dialog is built, and each round builds a new one, so
            // no dialog has to change its colours while open.
            applyKvTheme(kvThemeData(b));
            auto *dialog = new MemoryLimitDialog(memory, QStringLiteral("Studio"), false);
            DialogHost::of(m_window.get())->show(dialog);
            QTRY_VERIFY(dialog->isVisible());
            shootDialog(m_window.get(), b == Brightness::Dark ? QStringLiteral("memory_limit_dark.png") : QStringLiteral("memory_limit_light.png"),
                        b == Brightness::Dark ? KvColors::dark() : KvColors::light());
            dialog->finish();
        }
    }

    // First checks when the panel offers an update, then where the row sits, and last the three
    // ways an update can end: with log lines, with an empty answer and with a refusal.
    void thePackageRowAndTheUpdate()
    {
        // Holds the package files for the whole test, as the provider reads them again each time
        // it is invalidated.
        TempDir dir;
        const QByteArray archive = installerPackage();
        // Puts a package of the given version and digest in place and makes the provider read it
        // again. The archive itself stays the same; a digest that doesn't match it makes the
        // package count as damaged.
        const auto carry = [&](const QString &version, const QByteArray &sha) {
            setInstallerPackageFiles(dir.write(QStringLiteral("pkg.tar.gz"), archive),
                                     dir.write(QStringLiteral("pkg.sig"), "{\"signature\":\"c2ln\",\"version\":\"" + version.toUtf8()
                                                                              + "\",\"sha256\":\"" + sha + "\"}"));
            bundledPackageProvider.invalidate();
        };
        const QByteArray sha = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
        FakeCompanionServer fake;
        pair(fake);
        ServerPanel *panel = onePanel(mountTab());
        QVERIFY(panel);
        // A function and not a pointer, because each new status may rebuild the row and its
        // button.
        const auto updateButton = [&] { return panel->findChild<QPushButton *>(QStringLiteral("updatePackage")); };
        // The button appears just for an intact package newer than what is installed. Versions are
        // compared number by number, so 0.9.10 is newer than 0.9.9, though as text it would sort
        // before it. A missing part counts as zero, which makes 1.2 equal to 1.2.0. The last two
        // rows differ in the digest alone.
        const struct {
            QString installed, carried;
            bool damaged;
            bool shown;
        } rows[]{
            {"0.9.10", "0.9.9", false, false},
            {"1.2", "1.2.0", false, false},
            {"1.2.3-beta", "1.2.4", true, false},
            {"1.2.3-beta", "1.2.4", false, true},
        };
        for (const auto &row : rows) {
            fake.patchStatus(Json{{"version", row.installed.toStdString()}});
            // Sixty-four times the letter a has the length and form of a SHA-256 digest, so the
            // package fails on the comparison and not on the format.
            carry(row.carried, row.damaged ? QByteArray(64, 'a') : sha);
            serverStatusProvider(panel->server().id).invalidate();
            QTRY_VERIFY(panel->findChild<QLabel *>(QStringLiteral("facts"))->text().contains(row.installed));
            // While the package is still loading there is no button either, so without this wait
            // the rows that expect none could pass too early.
            QTRY_VERIFY(!bundledPackageProvider.read().isLoading());
            QTRY_COMPARE(updateButton() != nullptr, row.shown);
        }
        QCOMPARE(updateButton()->text(), QStringLiteral("Update to 1.2.4"));
        // The row sits under the header, above the first engine, across the panel's width.
        m_window->resize(1100, 740);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Gives a widget's rectangle in the panel's coordinates, or an invalid one if it is
        // missing or hidden, so the caller's isValid() covers both cases.
        const auto inPanel = [panel](const char *name) {
            auto *w = panel->findChild<QWidget *>(QLatin1String(name));
            return w && w->isVisible() ? QRect(w->mapTo(panel, QPoint(0, 0)), w->size()) : QRect();
        };
        // A rebuilt body's widgets show a turn after they are added.
        QTRY_VERIFY(inPanel("header").isValid() && inPanel("package").isValid() && inPanel("engine:ostrel").isValid());
        // The rebuilt row may have asked for a new layout in the meantime; it is carried out
        // before positions are read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect header = inPanel("header");
        const QRect package = inPanel("package");
        const QRect firstEngine = inPanel("engine:ostrel");
        // Strict comparisons: the three parts must neither overlap nor share an edge row.
        QVERIFY2(package.top() > header.bottom() && package.bottom() < firstEngine.top(),
                 qPrintable(QStringLiteral("header %1–%2, package %3–%4, engine from %5")
                                .arg(header.top()).arg(header.bottom()).arg(package.top()).arg(package.bottom()).arg(firstEngine.top())));
        QVERIFY(panel->rect().contains(package));
        // The icon, the text and the button must lie wholly inside the row, so a long text may not
        // push the button out.
        for (const char *part : {"updateIcon", "packageText", "updatePackage"}) {
            const QRect r = inPanel(part);
            QVERIFY2(package.contains(r), part);
        }
        // The text has to make room for the button instead of running under it.
        QVERIFY(!inPanel("packageText").intersects(inPanel("updatePackage")));

        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(panel->logLines().contains(QStringLiteral("✓ Done")), 10000);
        QCOMPARE(panel->logLines(), (QStringList{QStringLiteral("› Update server package to 1.2.4"), QStringLiteral("Verified the package"),
                                                 QStringLiteral("Installed 1.2.4"), QStringLiteral("✓ Done")}));
        QCOMPARE(toastText(), QStringLiteral("Server package updated to 1.2.4"));
        // The archive travels inside the JSON body as base64, next to the signature and version
        // taken from the package's own description file.
        const Json upload = fake.http().requests(QStringLiteral("POST"), QStringLiteral("/package")).first().json();
        QCOMPARE(QByteArray::fromStdString(upload["package"].get<std::string>()), archive.toBase64());
        QVERIFY(upload["signature"] == "c2ln" && upload["version"] == "1.2.4");
        // The operation isn't over when the log says it is done: the panel stays busy for a while
        // longer, so that nothing else starts in the meantime. The wait that follows covers that
        // time.
        QCOMPARE(*panel->busy(), QStringLiteral("Update server package"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->busy(), 15000);

        // An answer without lines.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/package")).replyOnce(FakeReply::json(200, Json::object()));
        // The button may be missing during a rebuild and off while the panel is busy, so both are
        // waited for before the click.
        QTRY_VERIFY(updateButton() && updateButton()->isEnabled());
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(panel->logLines().contains(QStringLiteral("✓ Done")), 10000);
        // A plain JSON answer with status 200 counts as success even without a stream, so the log
        // has just its first and last line.
        QCOMPARE(panel->logLines(), (QStringList{QStringLiteral("› Update server package to 1.2.4"), QStringLiteral("✓ Done")}));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->busy(), 15000);

        // A server too old to update itself.
        const QString tooOld = QStringLiteral("This server's package is too old to update itself. Install the new package on it once; "
                                              "after that, updates come through here.");
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/package")).replyOnce(FakeReply::error(404, QStringLiteral("no route")));
        QTRY_VERIFY(updateButton() && updateButton()->isEnabled());
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        // A 404 on this route means that the server doesn't know it, so the user gets an
        // explanation instead of the server's own "no route".
        QTRY_COMPARE_WITH_TIMEOUT(toastText(), tooOld, 10000);
        // The failure line in the log has the same text as the toast.
        QCOMPARE(panel->logLines().last(), QStringLiteral("✗ ") + tooOld);
        QTRY_VERIFY(!panel->busy());
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The moc file is
// included after it because a class with Q_OBJECT declared in a source file has its generated code
// compiled along with that file.
QTEST_MAIN(TestServerPanel)
#include "tst_server_panel_gui.moc"
