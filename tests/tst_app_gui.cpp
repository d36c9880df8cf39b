#include "app.h"
#include "core/platform/app_exit.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "data_folder.h"
#include "features/agents/agents_panel.h"
#include "features/notes/notes_panel.h"
#include "features/shell/disclaimer_card.h"
#include "features/shell/disclaimer_gate.h"
#include "core/platform/method_channel.h"
#include "core/platform/system_appearance.h"
#include "data/app_database.h"
#include "screenshots.h"
#include "service_required.h"
#include "test_env.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"
#include "wait_task.h"
#include "dialog_shot.h"
#include "features/shell/shell_shot.h"
#include "database_settled.h"
#include "ui/theme.h"
#include "features/shell/connection_switch.h"
#include "features/terminal/terminal_registry.h"
#include "main.h"
#include "sync/sync_service_provider.h"

#include <QCoro/QCoroTimer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <QElapsedTimer>

using namespace kv;
using namespace std::chrono_literals;

namespace {

// Calls back at the first paint of a window, before anything is drawn.
class FirstPaintSpy : public QObject {
public:
    FirstPaintSpy(QWidget *window, std::function<void()> paint) : m_window(window), m_paint(std::move(paint))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint && m_paint) {
            std::exchange(m_paint, {})();
        }
        return false;
    }

private:
    QWidget *m_window;
    std::function<void()> m_paint;
};

} // namespace

namespace {

// Counts a marker signal on the session bus.
class BusMarker : public QObject {
    Q_OBJECT
public:
    int count = 0;
public Q_SLOTS:
    void seen() { ++count; }
};

// The desktop portal's settings interface with a colour scheme the test sets.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 2;

public Q_SLOTS:
    QDBusVariant Read(const QString &, const QString &)
    {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
};

// A pooled connection whose driver takes long to close.
QCoro::Task<> slowClose(std::shared_ptr<bool> closed)
{
    QTimer timer;
    timer.start(10s);
    co_await timer;
    *closed = true;
}

QCoro::Task<> quickClose(std::shared_ptr<bool> closed)
{
    *closed = true;
    co_return;
}

// A pooled connection that only knows how to close.
class ClosingDriver final : public DbDriver {
public:
    explicit ClosingDriver(std::function<QCoro::Task<>()> closer) : m_closer(std::move(closer)) {}
    QCoro::Task<QueryResult> query(QString, std::optional<int>, std::shared_ptr<DbJob>) override { co_return {}; }
    QCoro::Task<qint64> execute(QString, std::shared_ptr<DbJob>) override { co_return 0; }
    QCoro::Task<QList<TableEntry>> tables(std::shared_ptr<DbJob>) override { co_return {}; }
    QCoro::Task<std::optional<TableSchema>> describe(QString, std::shared_ptr<DbJob>) override { co_return {}; }
    QCoro::Task<> close() override { co_await m_closer(); }

private:
    std::function<QCoro::Task<>()> m_closer;
};

} // namespace

class TestApp : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::DataFolder> m_data;
    QList<int> m_exits;
    QList<bool> m_iconCalls;
    int m_updaterAsks = 0;
    BusMarker m_marker;
    const QString kMarkerPath = QStringLiteral("/org/korvane/test");
    const QString kMarkerInterface = QStringLiteral("org.korvane.Test");
    QDBusConnection m_portalBus{QString()};
    FakePortal m_portal;

    // One start of the application on the current data folder.
    struct Run {
        std::unique_ptr<QMainWindow> window;
        KorvaneApp *app = nullptr;
    };

    Run start()
    {
        Run run;
        run.window = std::make_unique<QMainWindow>();
        run.app = new KorvaneApp(run.window.get());
        run.window->resize(1100, 740);
        run.window->show();
        return run;
    }

    // A fresh provider container, as at the start of a new process on the same data folder.
    void restart() { m_data->restart(); }

    bool settingsLoaded() { return settingsMapProvider.read().hasData(); }

    // Through a connection of its own, as another process would see the file.
    std::optional<QString> storedSetting(const QString &key)
    {
        return test::waitTask(std::make_shared<AppDatabase>()->getSetting(key));
    }

    // Before the application starts.
    void storeSetting(const QString &key, const QString &value)
    {
        test::waitTask(std::make_shared<AppDatabase>()->setSetting(key, value));
    }

    // A marker sent on the portal's connection after its announcements has arrived: the bus keeps
    // one sender's messages in order, so the announcements have been handled, and what they
    // started in the store has finished.
    bool portalMessagesHandled()
    {
        const int before = m_marker.count;
        const QDBusMessage marker = QDBusMessage::createSignal(kMarkerPath, kMarkerInterface, QStringLiteral("Marker"));
        const bool seen = m_portalBus.send(marker) && QTest::qWaitFor([&] { return m_marker.count > before; }, 10000);
        test::settleDatabase(*databaseProvider.read());
        return seen;
    }

    void announceScheme(uint scheme)
    {
        m_portal.scheme = scheme;
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                 QStringLiteral("org.freedesktop.portal.Settings"),
                                                 QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        QVERIFY(m_portalBus.send(signal));
    }

private Q_SLOTS:
    void initTestCase()
    {
        setExitFunction([this](int code) { m_exits << code; });
        MethodChannel::named(QString::fromLatin1(kNativeChannelName))
            .setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<MethodReply> {
                if (method == QLatin1String("appIcon.setLight"))
                    m_iconCalls << args.toMap().value(QStringLiteral("light")).toBool();
                if (method == QLatin1String("updates.state"))
                    ++m_updaterAsks;
                co_return MethodReply::notImplemented();
            });
        // A light desktop, through the portal, unless a test says otherwise.
        if (QDBusConnection::sessionBus().isConnected()) {
            m_portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakePortal"));
            QVERIFY(m_portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &m_portal,
                                               QDBusConnection::ExportAllSlots));
            QVERIFY(m_portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
            QVERIFY(QDBusConnection::sessionBus().connect(QString(), kMarkerPath, kMarkerInterface, QStringLiteral("Marker"),
                                                          &m_marker, SLOT(seen())));
        }
    }

    void init()
    {
        m_data = std::make_unique<test::DataFolder>();
        m_exits.clear();
        m_iconCalls.clear();
        m_updaterAsks = 0;
        m_portal.scheme = 2;
    }

    void cleanup()
    {
        m_data.reset();
    }

    void firstStartAsksAndAcceptingIsRemembered()
    {
        {
            Run run = start();
            QVERIFY(QTest::qWaitForWindowExposed(run.window.get()));
            DialogHost *host = DialogHost::of(run.window.get());
            QTRY_COMPARE(host->openCount(), 1);
            auto *card = qobject_cast<DisclaimerCard *>(host->topCard());
            QVERIFY(card);
            QCOMPARE(card->findChild<QLabel *>(QStringLiteral("kvDisclaimerTitle"))->text(),
                     QStringLiteral("Before you use Korvane"));
            QVERIFY(run.window->findChild<QWidget *>(QStringLiteral("kvShellScreen"))->isVisible());
            test::shootDialog(run.window.get(), QStringLiteral("disclaimer_first_start.png"), KvTheme::kv());

            // Neither Escape nor a click beside the card dismisses it.
            QTest::keyClick(card, Qt::Key_Escape);
            QTest::mouseClick(card->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
            test::drainEvents(); // a dismissal would have been handled by now
            QCOMPARE(host->openCount(), 1);

            auto *accept = card->findChild<QPushButton *>(QStringLiteral("kvDisclaimerAccept"));
            QCOMPARE(accept->text(), QStringLiteral("I understand and accept"));
            QTest::mouseClick(accept, Qt::LeftButton);
            QTRY_COMPARE(host->openCount(), 0);
            test::shootShell(run.window.get(), QStringLiteral("disclaimer_accepted.png"), KvTheme::kv());
            QCOMPARE(storedSetting(QStringLiteral("disclaimer.acceptedVersion")), std::optional(QStringLiteral("2")));
            QVERIFY(m_exits.isEmpty());
            // The run that showed the disclaimer does not consider the update question.
            test::settleDatabase(*databaseProvider.read());
            QCOMPARE(m_updaterAsks, 0);
        }
        restart();
        Run next = start();
        QVERIFY(QTest::qWaitForWindowExposed(next.window.get()));
        QTRY_VERIFY(settingsLoaded());
        test::settleDatabase(*databaseProvider.read()); // the start has read all it decides on
        QCOMPARE(DialogHost::of(next.window.get())->openCount(), 0);
        // The next start considers it once; a host without an updater is never asked anything.
        QTRY_COMPARE(m_updaterAsks, 1);
        test::waitTask(databaseProvider.read()->setSetting(QStringLiteral("ui.theme"), QStringLiteral("light")));
        QTRY_VERIFY(settingsMapProvider.read().valueOr({}).contains(QStringLiteral("ui.theme")));
        test::settleDatabase(*databaseProvider.read()); // the change has been delivered everywhere
        QCOMPARE(m_updaterAsks, 1);
        QCOMPARE(DialogHost::of(next.window.get())->openCount(), 0);
    }

    void firstFrameShowsTheFirstScreen_data()
    {
        QTest::addColumn<bool>("connection");
        QTest::addColumn<QString>("shown");
        QTest::newRow("returning user: workspace with its sidebar") << true << QStringLiteral("kvSidebar");
        QTest::newRow("no connection yet: onboarding") << false << QStringLiteral("kvOnboardingCard");
    }

    // The window's first paint already shows the page the store's list of connections decides,
    // never the spinner that would stand in for it until the store answers.
    void firstFrameShowsTheFirstScreen()
    {
        QFETCH(bool, connection);
        QFETCH(QString, shown);
        storeSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));
        if (connection) {
            const QDateTime t0(QDate(2025, 1, 1), QTime(12, 0));
            test::waitTask(std::make_shared<AppDatabase>()->upsertProfile(ProfilePatch::insert(
                QStringLiteral("p1"), QStringLiteral("Local"), QStringLiteral("http://127.0.0.1:9"), t0, t0)));
        }
        auto window = std::make_unique<QMainWindow>();
        window->resize(1100, 740);
        new KorvaneApp(window.get());
        std::optional<bool> shownAtFirstPaint;
        std::optional<bool> spinnerAtFirstPaint;
        std::optional<bool> modelsAskedAtFirstPaint;
        std::optional<bool> closedPanelBuilt;
        std::optional<bool> iconAskedAtFirstPaint;
        const auto modelsAsked = [] { return ProviderContainer::current().contains(modelsProvider(QStringLiteral("p1"))); };
        FirstPaintSpy spy(window.get(), [&] {
            const auto visible = [&window](const QString &name) {
                const QWidget *w = window->findChild<QWidget *>(name);
                return w && w->isVisible();
            };
            shownAtFirstPaint = visible(shown);
            spinnerAtFirstPaint = visible(QStringLiteral("spinner"));
            modelsAskedAtFirstPaint = modelsAsked();
            closedPanelBuilt = window->findChild<AgentsPanel *>() || window->findChild<NotesPanel *>();
            iconAskedAtFirstPaint = !m_iconCalls.isEmpty();
        });
        whenFirstScreenReady(window.get(), [&window] { window->show(); });
        QTRY_VERIFY(shownAtFirstPaint.has_value());
        QVERIFY(*shownAtFirstPaint);
        QVERIFY(!*spinnerAtFirstPaint);
        // The models list (and the keyring read behind it) waits for the frame, then follows it.
        QVERIFY(!*modelsAskedAtFirstPaint);
        // A closed side panel is not built for the frame.
        QVERIFY(!*closedPanelBuilt);
        // So does the window icon, which the settings choose.
        QVERIFY(!*iconAskedAtFirstPaint);
        QTRY_COMPARE(m_iconCalls.size(), 1);
        if (connection)
            QTRY_VERIFY(modelsAsked());
    }

    // What the first frame does not show (sync, the connection switch, the shells' registry) is
    // not built before that frame, and starts by itself once the window has painted.
    void workBesideTheFirstFrameStartsAfterIt()
    {
        storeSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));
        const QDateTime t0(QDate(2025, 1, 1), QTime(12, 0));
        test::waitTask(std::make_shared<AppDatabase>()->upsertProfile(
            ProfilePatch::insert(QStringLiteral("p1"), QStringLiteral("Local"), QStringLiteral("http://127.0.0.1:9"), t0, t0)));
        Run run = start();
        const ProviderContainer &container = ProviderContainer::current();
        QVERIFY(!container.contains(syncServiceProvider));
        QVERIFY(!container.contains(terminalRegistryProvider));
        QVERIFY(QTest::qWaitForWindowExposed(run.window.get()));
        bool settled = false;
        [](bool &done) -> QCoro::Task<> {
            co_await startupSettled();
            done = true;
        }(settled);
        QTRY_VERIFY(settled);
        QTRY_VERIFY(run.window->findChild<QWidget *>(QStringLiteral("kvWorkspace")));
        QTRY_VERIFY(container.contains(syncServiceProvider));
        QTRY_VERIFY(container.contains(connectionSwitchProvider));
        QTRY_VERIFY(container.contains(terminalRegistryProvider));
        QCOMPARE(DialogHost::of(run.window.get())->openCount(), 0);
    }

    void olderOrUnreadableVersionAsksAgain_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("1") << "1";
        QTest::newRow("abc") << "abc";
    }

    void olderOrUnreadableVersionAsksAgain()
    {
        QFETCH(QString, stored);
        storeSetting(QStringLiteral("disclaimer.acceptedVersion"), stored);
        Run run = start();
        QTRY_COMPARE(DialogHost::of(run.window.get())->openCount(), 1);
    }

    void quitEndsAtOnceWithoutStoring()
    {
        Run run = start();
        DialogHost *host = DialogHost::of(run.window.get());
        QTRY_COMPARE(host->openCount(), 1);
        auto *quit = host->topCard()->findChild<QPushButton *>(QStringLiteral("kvDisclaimerQuit"));
        QCOMPARE(quit->text(), QStringLiteral("Quit"));
        QTest::mouseClick(quit, Qt::LeftButton);
        QCOMPARE(m_exits, QList<int>{0});
        test::settleDatabase(*databaseProvider.read()); // a write the quit let through would have landed
        QCOMPARE(storedSetting(QStringLiteral("disclaimer.acceptedVersion")), std::optional<QString>());
    }

    void shownAgainOnRequestItCloses()
    {
        storeSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));
        Run run = start();
        QTRY_VERIFY(settingsLoaded());
        DialogHost *host = DialogHost::of(run.window.get());
        (void)showDisclaimer(run.window->centralWidget());
        QTRY_COMPARE(host->openCount(), 1);
        QVERIFY(!host->topCard()->findChild<QPushButton *>(QStringLiteral("kvDisclaimerAccept")));
        QTest::mouseClick(host->topCard()->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(host->openCount(), 0);
    }

    void darkThemeFromTheSetting()
    {
        storeSetting(QStringLiteral("ui.theme"), QStringLiteral("dark"));
        Run run = start();
        QVERIFY(QTest::qWaitForWindowExposed(run.window.get()));
        QTRY_VERIFY(run.app->isDark());
        QTRY_COMPARE(DialogHost::of(run.window.get())->openCount(), 1);
        QCOMPARE(run.app->themeMode(), ThemeMode::Dark);
        QCOMPARE(QApplication::palette().color(QPalette::Window), KvColors::dark().bg);
        test::shootDialog(run.window.get(), QStringLiteral("app_dark_theme.png"), KvColors::dark());
        // The standard icon goes with a dark theme.
        QTRY_COMPARE(m_iconCalls, QList<bool>{false});
    }

    void iconFollowsTheSystemOnlyWhenAsked_data()
    {
        QTest::addColumn<QString>("theme"); // "-" for none stored
        QTest::addColumn<QList<bool>>("first");
        QTest::addColumn<QList<bool>>("afterDarkDesktop");

        QTest::newRow("no setting") << "-" << QList<bool>{true} << QList<bool>{true, false};
        QTest::newRow("system") << "system" << QList<bool>{true} << QList<bool>{true, false};
        QTest::newRow("dark") << "dark" << QList<bool>{false} << QList<bool>{false};
        QTest::newRow("light") << "light" << QList<bool>{true} << QList<bool>{true};
    }

    void iconFollowsTheSystemOnlyWhenAsked()
    {
        KV_REQUIRE_SERVICE(m_portalBus.isConnected(), "dbus", "needs a D-Bus session (scripts/test-env.sh)");
        QFETCH(QString, theme);
        QFETCH(QList<bool>, first);
        QFETCH(QList<bool>, afterDarkDesktop);
        if (theme != QLatin1String("-"))
            storeSetting(QStringLiteral("ui.theme"), theme);
        storeSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));

        Run run = start();
        QTRY_VERIFY(settingsLoaded());
        QTRY_COMPARE(run.app->appearance()->portalScheme(), 2);
        QTRY_COMPARE(m_iconCalls, first);

        announceScheme(1);
        QTRY_COMPARE(run.app->appearance()->portalScheme(), 1);
        announceScheme(1);
        QVERIFY(portalMessagesHandled());
        QCOMPARE(m_iconCalls, afterDarkDesktop);
        QCOMPARE(run.app->isDark(), theme != QLatin1String("light"));
        announceScheme(2);
        QTRY_COMPARE(run.app->appearance()->portalScheme(), 2);
    }

    void exitWaitsForThePoolAtMostTheLimit()
    {
        Run run = start();
        auto released = std::make_shared<bool>(false);
        dbPool().add(QStringLiteral("slow"),
                     std::make_shared<ClosingDriver>([released] { return slowClose(released); }));
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        run.app->requestExit();
        run.app->requestExit(); // a second request changes nothing
        // The exit waits for the pool, but not for longer than its limit: only the limit can end
        // it, as the pool takes ten seconds to close.
        QVERIFY(m_exits.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_exits, QList<int>{0}, 5000);
        QVERIFY2(sinceRequest.elapsed() >= KorvaneApp::kExitLimit.count() - 1, qPrintable(QString::number(sinceRequest.elapsed())));
        QVERIFY(!*released);
        test::drainEvents(); // the second request, and the cut-off pool, end nothing again
        QCOMPARE(m_exits, QList<int>{0});
    }

    void exitWithAnEmptyPoolEndsAtOnce()
    {
        Run run = start();
        QTRY_VERIFY(settingsLoaded());
        auto closed = std::make_shared<bool>(false);
        dbPool().add(QStringLiteral("quick"), std::make_shared<ClosingDriver>([closed] { return quickClose(closed); }));
        run.app->requestExit();
        QTRY_COMPARE(m_exits, QList<int>{0});
        QVERIFY(*closed);
        QVERIFY(!dbPool().contains(QStringLiteral("quick")));
    }

    // A running browser sidecar (a stand-in script here) ends with the application.
    void exitStopsTheBrowser()
    {
        Run run = start();
        BrowserSidecar *sidecar = BrowserSidecar::instance();
        const QString root = kv::test::waitTask(sidecar->root());
        QDir().mkpath(root + QStringLiteral("/node_modules/playwright-core"));
        QFile::remove(root + QStringLiteral("/server.js"));
        QVERIFY(QFile::copy(kv::test::dataPath(QStringLiteral("browser/fake_server.js")), root + QStringLiteral("/server.js")));
        (void)kv::test::waitTask(sidecar->ensureRunning());
        const qint64 pid = sidecar->processId();
        QVERIFY(pid > 0);
        run.app->requestExit();
        QTRY_COMPARE(m_exits, QList<int>{0});
        QVERIFY(!sidecar->isRunning());
        QTRY_VERIFY(::kill(pid_t(pid), 0) != 0);
    }
};

// On the test environment's X server when there is one, so the window is a real X window.
int main(int argc, char **argv)
{
    const QByteArray display = qgetenv("KV_XVFB_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    QApplication app(argc, argv);
    TestApp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_gui.moc"
