// The model manager against fake model servers of each kind: footers and controls per type, Load
// and Unload with their spinners, Unload all, a refused load, the default-model star on a real
// store, and the embedded screen in the settings dialog.
#include "adapters/model_manager.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "features/models/model_manager.h"
#include "features/models/model_manager_screen.h"
#include "features/settings/settings_dialog.h"
#include "profile_rows.h"
#include "screenshots.h"
#include "shown_window.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "drain_events.h"
#include "theme_shot.h"

#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

using namespace kv;
using namespace kv::test;
using Control = ManagedModelList::Control;
using Persona = FakeModelServer::Persona;

// Runs the model manager screen against a fake server on a private store. Each test starts a
// server through profileFor, which also stores a profile pointing at it, then shows the screen
// through mount, the dialog or the settings tab. The screen polls that server, so tests wait for
// rows and statuses to arrive, click the painted controls and compare what the list shows with the
// requests the server recorded. init must run before any of this, because it opens the store and
// window the helpers use, and cleanup takes them down in a fixed order.
class TestModelManagerScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    // Stays null until a test calls profileFor, which is why cleanup checks it before use.
    std::unique_ptr<FakeModelServer> m_server;
    std::shared_ptr<AppDatabase> m_db;

    // Starts the server first, because the stored profile needs its base URL. The profile is then
    // read back from the store, so the test holds the row as saved. A second call in the same test
    // would destroy the first server while its profile still points at it.
    Profile profileFor(Persona persona, const QString &name = QStringLiteral("Studio"))
    {
        m_server = std::make_unique<FakeModelServer>(persona);
        const QString id = addProfile(*m_db, name, m_server->baseUrl().toString(), FakeModelServer::personaKey(persona));
        return *storedProfile(*m_db, id);
    }
    // The window takes ownership of the screen, so the returned pointer is good until the window
    // is reset or gets another central widget.
    ModelManagerScreen *mount(const Profile &profile)
    {
        auto *screen = new ModelManagerScreen(profile, true);
        m_window->setCentralWidget(screen);
        return screen;
    }
    // Waits for an exact row count and returns false after 15 seconds, so the caller's QVERIFY
    // reports the failure at the test's own line.
    static bool listed(ModelManagerScreen *screen, int rows)
    {
        return QTest::qWaitFor([&] { return screen->list()->rowCount() == rows; }, 15000);
    }
    // Looks a row up by model id, so tests need not assume the order in which the server lists its
    // models. An id that is not listed gives -1.
    static int rowOf(ModelManagerScreen *screen, const QString &id)
    {
        for (int i = 0; i < screen->list()->rowCount(); ++i)
            if (screen->list()->model(i).id == id)
                return i;
        return -1;
    }
    // The star and the action button are areas of a row and not widgets, so the click is aimed at
    // the centre of the rectangle the delegate gives for that row. QVERIFY returns from this
    // helper alone, so the calling test carries on after a failure here.
    static void click(ModelManagerScreen *screen, const QString &id, bool star)
    {
        const int row = rowOf(screen, id);
        QVERIFY(row >= 0);
        const QRect r = screen->view()->visualRect(screen->list()->index(row));
        const QRect button = star ? screen->delegate()->starRect(r) : screen->delegate()->actionRect(r);
        QTest::mouseClick(screen->view()->viewport(), Qt::LeftButton, {}, button.center());
    }
    // A missing label gives an empty string, so a comparison with expected text fails with a
    // message and no null pointer is followed.
    static QString text(QWidget *screen, const char *name)
    {
        auto *label = screen->findChild<QLabel *>(QLatin1String(name));
        return label ? label->text() : QString();
    }
    // Gives the model id from the body of each recorded POST to the path, keeping repeats, so a
    // comparison with a one-element list also proves that nothing was sent twice. A body without a
    // model counts as an empty id.
    QList<QString> posted(const QString &path) const
    {
        QList<QString> ids;
        for (const RecordedRequest &r : m_server->http().requests(QStringLiteral("POST"), path))
            ids << QString::fromStdString(r.json().value("model", std::string()));
        return ids;
    }

private Q_SLOTS:
    // Runs once ahead of the first init, so the home folder is already isolated when the store is
    // first read.
    void initTestCase() { isolateHome(); }

    void init()
    {
        // The data folder is made before the database provider is read, so it is in place when the
        // store opens.
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        // Polling every 200 ms lets a status change on the server reach the list well inside the
        // 15 second waits.
        ModelManagerFamily::interval = std::chrono::milliseconds(200);
        m_window = shownWindow({900, 700});
        // Visibility checks and clicks at row positions need a window that is really on screen and
        // laid out.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // The screen goes first, while the store and server it uses still exist. Any replies the
        // server holds back are then released, pending database work is drained and deferred
        // deletions run. The server is dropped last, so a poller that is still finishing has
        // something to talk to.
        m_window.reset();
        if (m_server)
            m_server->http().releaseAll();
        waitTask(m_db->drain());
        drainEvents(); // pollers handed to deleteLater go before the scope
        m_db.reset();
        m_data.reset();
        m_server.reset();
    }

    void footersAndControlsPerServerType_data()
    {
        QTest::addColumn<Persona>("persona");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("footer");
        QTest::addColumn<bool>("unloadAll");
        QTest::addColumn<int>("firstControl");
        // An empty string here means the memory line must be hidden, so the column serves as both
        // the expected text and the visibility flag.
        QTest::addColumn<QString>("memory");
        // The expected wording says 3 seconds while init sets the interval to 200 ms, so the
        // footer is compared as fixed text and not as the pace in use.
        const QString loads = QStringLiteral("Status is read from the server every 3 seconds.");
        QTest::newRow("openai") << Persona::openAi << 1
                                << QStringLiteral("This server only lists models; loading is not available.") << false
                                << int(Control::none) << QString();
        QTest::newRow("ostrel") << Persona::ostrel << 1
                                << QStringLiteral("Ostrel keeps one resident model. Load and unload are managed on the server.")
                                << false << int(Control::none)
                                << QStringLiteral("Server memory: 1430.5 MB of 61035.2 MB  ·  peak 1907.3 MB");
        // Both kinds that can load and unload expect an unload control on the first row, which
        // means their first listed model is already loaded when the screen opens.
        QTest::newRow("router") << Persona::llamaCpp << 2 << loads << true << int(Control::unload) << QString();
        QTest::newRow("ollama") << Persona::ollama << 2 << loads << true << int(Control::unload) << QString();
    }
    void footersAndControlsPerServerType()
    {
        QFETCH(Persona, persona);
        QFETCH(int, rows);
        QFETCH(QString, footer);
        QFETCH(bool, unloadAll);
        QFETCH(int, firstControl);
        QFETCH(QString, memory);
        const Profile profile = profileFor(persona);
        // The dialog form: a Close button that ends it.
        bool closed = false;
        // The coroutine refers to its captures through this lambda object, so the lambda, the
        // profile and the flag must all outlive it. They do, as locals of the test that waits for
        // the flag before returning.
        const auto open = [&]() -> QCoro::Task<> {
            co_await showModelManager(m_window.get(), profile);
            closed = true;
        };
        auto task = open();
        // A QCoro task runs at once up to its first suspension, so the card can be looked up
        // straight after the call without waiting.
        DialogCard *card = DialogHost::of(m_window.get())->topCard();
        QVERIFY(card);
        QCOMPARE(card->size(), QSize(760, 560));
        auto *screen = card->findChild<ModelManagerScreen *>();
        // The footer, the buttons and the memory line depend on what the server answered, so
        // nothing below is compared until the rows have arrived.
        QVERIFY(listed(screen, rows));
        QCOMPARE(text(screen, "title"), QStringLiteral("Models · Studio"));
        // Only the end of the subtitle is compared, because the server's address, and with it the
        // port, is known only at run time.
        QVERIFY(text(screen, "subtitle").endsWith(QStringLiteral("  ·  ") + m_server->baseUrl().toString()));
        QCOMPARE(text(screen, "footer"), footer);
        // isVisible is true only when every parent is shown as well, so this check has meaning
        // only because the card sits in an exposed window.
        QCOMPARE(screen->findChild<QPushButton *>(QStringLiteral("unloadAll"))->isVisible(), unloadAll);
        QCOMPARE(int(screen->list()->control(0)), firstControl);
        QCOMPARE(screen->findChild<QWidget *>(QStringLiteral("memory"))->isVisible(), !memory.isEmpty());
        if (!memory.isEmpty())
            QCOMPARE(text(screen, "memoryText"), memory);
        if (persona == Persona::ostrel) {
            const QImage shot = screenshot(card, QStringLiteral("model_manager_ostrel_dark.png"));
            QVERIFY(!shot.isNull());
            // A picture that is not null could still be blank or drawn in the wrong colours, so
            // more than half of it must count as dark theme surface.
            QVERIFY2(surfaceShare(shot, KvColors::dark()) > 0.5, qPrintable(QString::number(surfaceShare(shot, KvColors::dark()))));
        }
        if (persona == Persona::llamaCpp) {
            // The router reports a size and context for one model, modalities for the other.
            QCOMPARE(screen->list()->subtitle(rowOf(screen, QStringLiteral("qwen3-8b"))),
                     QStringLiteral("Loaded  ·  8.2B params  ·  ctx 33k  ·  4768.4 MB"));
            // The theme applies to the whole application and nothing in this class sets dark
            // again, so a row that compares dark colours has to stay ahead of this one.
            applyKvTheme(kvThemeData(Brightness::Light));
            const QImage shot = screenshot(card, QStringLiteral("model_manager_router_light.png"));
            QVERIFY(!shot.isNull());
            // Drawn again in the light theme just chosen.
            QVERIFY2(surfaceShare(shot, KvColors::light()) > 0.5, qPrintable(QString::number(surfaceShare(shot, KvColors::light()))));
        }
        auto *close = screen->findChild<IconButton *>(QStringLiteral("close"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        // The flag is set only when the coroutine resumes after the dialog ends, which may take
        // another turn of the event loop.
        QTRY_VERIFY(closed);
    }

    void loadAndUnloadShowASpinnerThenTheNewStatus()
    {
        auto *screen = mount(profileFor(Persona::llamaCpp));
        QVERIFY(listed(screen, 2));
        const int gemma = rowOf(screen, QStringLiteral("gemma-3-4b"));
        // A row can be listed before its status is known, so the test waits for the load control
        // before it clicks.
        QTRY_COMPARE_WITH_TIMEOUT(int(screen->list()->control(gemma)), int(Control::load), 15000);
        QVERIFY(screen->list()->controlEnabled());
        click(screen, QStringLiteral("gemma-3-4b"), false);
        // Compared without waiting: the spinner must be there as soon as the click has been
        // handled, before the server has answered.
        QCOMPARE(int(screen->list()->control(gemma)), int(Control::spinner));
        QTRY_COMPARE_WITH_TIMEOUT(int(screen->list()->control(gemma)), int(Control::unload), 15000);
        QCOMPARE(screen->list()->model(gemma).status, ModelStatus::loaded);
        QCOMPARE(posted(QStringLiteral("/models/load")), QList<QString>{QStringLiteral("gemma-3-4b")});

        // The same spot on the row now unloads, because the action button does whatever the row's
        // current control says. The row number found at the start is used throughout, which relies
        // on polls keeping the order of the list.
        click(screen, QStringLiteral("gemma-3-4b"), false);
        QCOMPARE(int(screen->list()->control(gemma)), int(Control::spinner));
        QTRY_COMPARE_WITH_TIMEOUT(int(screen->list()->control(gemma)), int(Control::load), 15000);
        QCOMPARE(posted(QStringLiteral("/models/unload")), QList<QString>{QStringLiteral("gemma-3-4b")});
    }

    void unloadAllUnloadsEveryLoadedModelInTurn()
    {
        const Profile profile = profileFor(Persona::llamaCpp);
        // Set before the screen is mounted, so the first poll already sees one model of each
        // status: loaded, sleeping and unloaded.
        m_server->setRouterModels(nlohmann::ordered_json::array(
            {{{"id", "qwen3-8b"}, {"status", {{"value", "loaded"}}}}, {{"id", "gemma-3-4b"}, {"status", {{"value", "sleeping"}}}},
             {{"id", "phi-4"}, {"status", {{"value", "unloaded"}}}}}));
        auto *screen = mount(profile);
        QVERIFY(listed(screen, 3));
        auto *all = screen->findChild<QPushButton *>(QStringLiteral("unloadAll"));
        // The button becomes usable only once a poll has found something to unload.
        QTRY_VERIFY_WITH_TIMEOUT(all->isEnabled(), 15000);
        QTest::mouseClick(all, Qt::LeftButton);
        // All three rows show the spinner, even phi-4, which is not loaded and gets no request of
        // its own.
        for (int row = 0; row < 3; ++row)
            QCOMPARE(int(screen->list()->control(row)), int(Control::spinner));
        QTRY_VERIFY_WITH_TIMEOUT(pendingModelOpsProvider.read().isEmpty(), 15000);
        // A sleeping model counts as loaded here and an unloaded one is skipped, so two requests
        // go out, in list order. The extra parentheses keep the macro from splitting the list at
        // its comma.
        QCOMPARE(posted(QStringLiteral("/models/unload")), (QList<QString>{QStringLiteral("qwen3-8b"), QStringLiteral("gemma-3-4b")}));
        for (int row = 0; row < 3; ++row)
            QTRY_COMPARE_WITH_TIMEOUT(int(screen->list()->control(row)), int(Control::load), 15000);
        // With nothing left loaded, the button must turn itself off again.
        QTRY_VERIFY_WITH_TIMEOUT(!all->isEnabled(), 15000);
    }

    void aRefusedLoadShowsItsTextInASnackBar()
    {
        const Profile profile = profileFor(Persona::llamaCpp);
        // The refusal is set up before the screen opens, and the same text is looked for in the
        // snack bar, which shows that the server's own words reach the user.
        m_server->failLoads(QStringLiteral("not enough memory for gemma-3-4b"));
        auto *screen = mount(profile);
        QVERIFY(listed(screen, 2));
        const int gemma = rowOf(screen, QStringLiteral("gemma-3-4b"));
        QTRY_VERIFY_WITH_TIMEOUT(screen->list()->controlEnabled(), 15000);
        click(screen, QStringLiteral("gemma-3-4b"), false);
        QTRY_VERIFY_WITH_TIMEOUT(currentSnackBar(screen), 15000);
        QVERIFY2(currentSnackBar(screen)->message().contains(QStringLiteral("not enough memory for gemma-3-4b")),
                 qPrintable(currentSnackBar(screen)->message()));
        // After the refusal the row must leave the spinner and offer the load again, so the user
        // can retry.
        QTRY_COMPARE_WITH_TIMEOUT(int(screen->list()->control(gemma)), int(Control::load), 15000);
    }

    void theStarStoresOnlyTheDefaultModelAndMoves()
    {
        const Profile profile = profileFor(Persona::llamaCpp);
        changeProfile(*m_db, profile.id, [](ProfilePatch &c) { c.defaultModel = std::optional<QString>(QStringLiteral("qwen3-8b")); });
        // The profile is read again because the copy above was taken before the default model was
        // set.
        auto *screen = mount(*storedProfile(*m_db, profile.id));
        QVERIFY(listed(screen, 2));
        const int qwen = rowOf(screen, QStringLiteral("qwen3-8b"));
        const int gemma = rowOf(screen, QStringLiteral("gemma-3-4b"));
        QVERIFY(screen->list()->isDefault(qwen));
        // Renamed elsewhere while the screen is open: the star must not write the old name back.
        changeProfile(*m_db, profile.id, [](ProfilePatch &c) { c.name = QStringLiteral("Renamed"); });
        // Waiting for the new title proves the screen has taken in the rename before a star is
        // clicked.
        QTRY_COMPARE_WITH_TIMEOUT(text(screen, "title"), QStringLiteral("Models · Renamed"), 15000);
        click(screen, QStringLiteral("qwen3-8b"), true); // the current default's star does nothing
        click(screen, QStringLiteral("gemma-3-4b"), true);
        QTRY_VERIFY_WITH_TIMEOUT(screen->list()->isDefault(gemma), 15000);
        QVERIFY(!screen->list()->isDefault(qwen));
        // Read from the store and not from the list, to see what was really written: the new
        // default, with the name given by the rename and the base URL the profile began with.
        const Profile stored = *storedProfile(*m_db, profile.id);
        QCOMPARE(stored.defaultModel, std::optional<QString>(QStringLiteral("gemma-3-4b")));
        QCOMPARE(stored.name, QStringLiteral("Renamed"));
        QCOMPARE(stored.baseUrl, profile.baseUrl);
    }

    // Resting on a star explains it: the button on every row, the small star after the default
    // model's title; elsewhere on a row its whole id. The small star follows the default.
    void theStarsExplainThemselves()
    {
        // A larger window leaves room for all the spots tested below, which must lie inside the
        // viewport.
        m_window->resize(1100, 740);
        const Profile profile = profileFor(Persona::llamaCpp);
        changeProfile(*m_db, profile.id, [](ProfilePatch &c) { c.defaultModel = std::optional<QString>(QStringLiteral("qwen3-8b")); });
        auto *screen = mount(*storedProfile(*m_db, profile.id));
        QVERIFY(listed(screen, 2));
        QTRY_VERIFY(screen->view()->isVisible());
        QWidget *viewport = screen->view()->viewport();
        // Worked out afresh on each call, so a rectangle is not reused after the rows have been
        // laid out again.
        const auto rowRect = [screen](const QString &id) { return screen->view()->visualRect(screen->list()->index(rowOf(screen, id))); };
        // Sends the tooltip event straight to the viewport, which avoids the hover delay. The
        // event needs the position in both local and global coordinates.
        const auto tipAt = [viewport](QPoint at) {
            QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
            QCoreApplication::sendEvent(viewport, &help);
        };
        // Gives no rectangle for a row without the small star, so the result also tells whether a
        // row is marked as the default.
        const auto titleStar = [&](const QString &id) { return screen->delegate()->titleStarRect(rowRect(id), rowOf(screen, id)); };
        const QString useAsDefault = QStringLiteral("Use as default for new chats");
        const QString isDefault = QStringLiteral("Default model for new chats");

        QVERIFY(titleStar(QStringLiteral("qwen3-8b")));
        QVERIFY(!titleStar(QStringLiteral("gemma-3-4b")));
        // Each expected tip differs from the one before it, so a tooltip left over from the
        // previous spot cannot pass for the new one. The offset of 44 and 18 pixels from the row's
        // corner lands on neither star.
        const struct {
            QPoint at;
            QString tip;
        } spots[] = {
            {screen->delegate()->starRect(rowRect(QStringLiteral("qwen3-8b"))).center(), useAsDefault},
            {titleStar(QStringLiteral("qwen3-8b"))->center(), isDefault},
            {rowRect(QStringLiteral("qwen3-8b")).topLeft() + QPoint(44, 18), QStringLiteral("qwen3-8b")},
            {screen->delegate()->starRect(rowRect(QStringLiteral("gemma-3-4b"))).center(), useAsDefault},
            {rowRect(QStringLiteral("gemma-3-4b")).topLeft() + QPoint(44, 18), QStringLiteral("gemma-3-4b")},
        };
        for (const auto &spot : spots) {
            QVERIFY(viewport->rect().contains(spot.at));
            tipAt(spot.at);
            QTRY_COMPARE(QToolTip::text(), spot.tip);
        }

        click(screen, QStringLiteral("gemma-3-4b"), true);
        QTRY_VERIFY_WITH_TIMEOUT(titleStar(QStringLiteral("gemma-3-4b")).has_value(), 15000);
        QVERIFY(!titleStar(QStringLiteral("qwen3-8b")));
        tipAt(titleStar(QStringLiteral("gemma-3-4b"))->center());
        QTRY_COMPARE(QToolTip::text(), isDefault);
        // A tooltip belongs to the application and not to the window, so it is hidden here and
        // does not stay up into the next test.
        QToolTip::hideText();
    }

    void embeddedInTheSettingsTabItPollsOnlyWhileShown()
    {
        const Profile profile = profileFor(Persona::openAi);
        // The settings dialog is given a tab name and no profile, so the profile has to be the
        // active one before the dialog is built.
        waitTask(activeProfileIdProvider.notifier().select(profile.id));
        auto *dialog = new SettingsDialog(QStringLiteral("models"));
        m_window->setCentralWidget(dialog);
        ModelManagerScreen *screen = nullptr;
        // The screen may appear some time after the dialog is built, so the search is repeated and
        // its result kept by the assignment inside the condition.
        QTRY_VERIFY_WITH_TIMEOUT((screen = dialog->findChild<ModelManagerScreen *>()) != nullptr, 15000);
        QVERIFY(!screen->findChild<IconButton *>(QStringLiteral("close")));
        QVERIFY(listed(screen, 1));
        QVERIFY(screen->watching());
        dialog->showTab(QStringLiteral("general"));
        // Checked without waiting: switching tabs must stop the polling at once, and coming back
        // must start it again at once.
        QVERIFY(!screen->watching());
        dialog->showTab(QStringLiteral("models"));
        QVERIFY(screen->watching());
    }
};

// The test class is declared in a .cpp file, so its generated moc code has to be included after
// it, at the end.
QTEST_MAIN(TestModelManagerScreen)
#include "tst_model_manager_screen_gui.moc"
