// When sync runs and what its status shows, over real databases and a real shared folder.
#include "core/state/app_providers.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "data_folder.h"
#include "sync/sync_service.h"
#include "sync/sync_service_provider.h"
#include "sync_machine.h"
#include "test_env.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// A timer the test fires by hand: no waiting on the wall clock.
struct HandTimerState {
    // Shared by the HandTimer, which the service owns, and the test, which keeps this state to
    // inspect and fire it.
    bool active = false;
    std::chrono::milliseconds interval{0};
    std::function<void()> tick;
};

class HandTimer final : public SyncTimer {
public:
    explicit HandTimer(std::shared_ptr<HandTimerState> state) : m_state(std::move(state)) { }
    void start(std::chrono::milliseconds interval, std::function<void()> tick) override
    {
        m_state->active = true;
        m_state->interval = interval;
        m_state->tick = std::move(tick);
    }
    // Leaves the old tick in place, so whoever fires it by hand has to check active first, as
    // fireTimer() does.
    void stop() override { m_state->active = false; }
    [[nodiscard]] bool isActive() const override { return m_state->active; }

private:
    std::shared_ptr<HandTimerState> m_state;
};

// A service on one machine, counting the runs it starts.
struct Subject {
    SyncMachine machine;
    std::shared_ptr<HandTimerState> timer = std::make_shared<HandTimerState>();
    // Declared after machine and timer, so it is destroyed before the database and timer state it
    // works with.
    std::unique_ptr<SyncService> service;
    int runs = 0;
    int refreshes = 0;

    explicit Subject(std::shared_ptr<NativeBridge> bridge = std::make_shared<NativeBridge>())
    {
        SyncService::Dependencies deps;
        deps.db = machine.db;
        deps.bridge = std::move(bridge);
        deps.attachmentsDir = [dir = machine.attachmentsDir()] { return dir; };
        deps.timer = std::make_unique<HandTimer>(timer);
        // The machine's clock moves only when a test advances it, which lets lastRun be compared
        // exactly.
        deps.now = machine.clock.asFunction();
        service = std::make_unique<SyncService>(std::move(deps));
        // Counts changes of running from false to true, since statusChanged may fire several times
        // within a run: true, true, false, true makes two runs. The lambda keeps the previous
        // value in its own mutable capture. It also holds this, so a Subject must stay where it
        // was built.
        QObject::connect(service.get(), &SyncService::statusChanged, service.get(), [this, wasRunning = false]() mutable {
            if (service->status().running && !wasRunning)
                ++runs;
            wasRunning = service->status().running;
        });
        QObject::connect(service.get(), &SyncService::rowsReceived, service.get(), [this] { ++refreshes; });
    }

    // Stores the settings as the settings dialog does and hands the new map to the service.
    void configure(const QMap<QString, QString> &settings)
    {
        for (auto it = settings.begin(); it != settings.end(); ++it)
            waitTask(machine.db->setSetting(it.key(), it.value()));
        service->settingsChanged(waitTask(machine.db->getAllSettings()));
    }
    void enable(const QString &folder)
    {
        configure({{QStringLiteral("sync.enabled"), QStringLiteral("1")},
                   {QStringLiteral("sync.folderPath"), folder},
                   {QStringLiteral("sync.folderBookmark"), QString()}});
    }
    // Takes the total number of runs since construction, not the number still to come, and also
    // waits for the last one to end. Gives up with false after 10 seconds. More runs than expected
    // pass too, so tests that need an exact number compare runs as well.
    [[nodiscard]] bool settled(int expectedRuns)
    {
        return QTest::qWaitFor([&] { return runs >= expectedRuns && !service->status().running; }, 10000);
    }
    // Does nothing once the timer is stopped, as a real timer would.
    void fireTimer()
    {
        if (timer->active)
            timer->tick();
    }
};

} // namespace

class TestSyncSchedule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void enablingRunsAtOnceThenEveryInterval()
    {
        TempDir shared;
        Subject s;
        s.enable(shared.path());
        QVERIFY(s.service->status().enabled);
        QCOMPARE(s.service->status().folderPath, std::optional<QString>(shared.path()));
        QVERIFY(s.settled(1));

        const SyncStatus status = s.service->status();
        const QString deviceId = s.machine.setting(QStringLiteral("sync.deviceId")).value_or(QString());
        QVERIFY(sync::isUuidShaped(deviceId));
        QVERIFY(shared.exists(QStringLiteral("devices/%1.json").arg(deviceId)));
        // The folder was empty, so the one device is this machine, whose record the run has just
        // written.
        QCOMPARE(status.devices.size(), 1);
        QCOMPARE(status.lastRun, std::optional<QDateTime>(s.machine.clock.now()));
        // A run with nothing to send or receive still leaves a report; it is empty, not absent.
        QVERIFY(status.lastReport && status.lastReport->isEmpty());
        QCOMPARE(status.lastError, std::optional<QString>());
        QVERIFY(s.timer->active);
        QCOMPARE(s.timer->interval, std::chrono::milliseconds(10000));

        s.fireTimer();
        QVERIFY(s.settled(2));
        s.fireTimer();
        QVERIFY(s.settled(3));

        s.configure({{QStringLiteral("sync.enabled"), QStringLiteral("0")}});
        QTRY_VERIFY(!s.timer->active);
        QVERIFY(!s.service->status().enabled);
        waitTask(s.service->syncNow()); // from the dialog: no engine while off
        // One run from enabling and two from the ticks; the manual call while off must not add a
        // fourth.
        QCOMPARE(s.runs, 3);
    }

    void switchingOffDuringARunLetsItFinish()
    {
        TempDir shared;
        Subject s;
        s.enable(shared.path());
        QVERIFY(s.settled(1));
        // Gives the second run a time of its own, so the lastRun check below can tell that it
        // finished and was not dropped.
        s.machine.clock.advance(std::chrono::seconds(10));
        s.fireTimer(); // the run starts and waits on the database
        // The database may answer before the run's first wait suspends: the run is then counted already.
        QVERIFY(s.runs == 1 || s.service->status().running);
        // Storing the setting goes through the event loop, so the run started above may get
        // further, or even end, before the service hears of the change.
        s.configure({{QStringLiteral("sync.enabled"), QStringLiteral("0")}});
        QVERIFY(s.settled(2));
        QTRY_VERIFY(!s.timer->active);
        QCOMPARE(s.service->status().lastRun, std::optional<QDateTime>(s.machine.clock.now()));
        QVERIFY(!s.service->status().running);
        QVERIFY(!s.service->status().enabled);
    }

    void twoCallsInQuickSuccessionStartOneRun()
    {
        TempDir shared;
        Subject s;
        // Written straight to the database without settingsChanged(), so the service has no
        // configuration and syncNow() must find the settings itself.
        waitTask(s.machine.db->setSetting(QStringLiteral("sync.enabled"), QStringLiteral("1")));
        waitTask(s.machine.db->setSetting(QStringLiteral("sync.folderPath"), shared.path()));
        // Both tasks are kept without waiting in between, so that the second call comes while the
        // first may still be under way. Both must complete, though only one run is counted.
        auto first = s.service->syncNow();
        auto second = s.service->syncNow();
        QVERIFY(s.settled(1));
        waitTask(std::move(first));
        waitTask(std::move(second));
        QCOMPARE(s.runs, 1);
        QVERIFY(!s.timer->active); // no timer without a configuration
    }

    // Sets up three things for one run to meet: a good profile from machine A, a truncated change
    // file from a second sender, and a local row that cannot be exported. The second half removes
    // the export failure to see which error the status shows then.
    void statusShowsCountsAndTheFirstError()
    {
        TempDir shared;
        SyncMachine a;
        const QString profile = newId();
        waitTask(a.db->upsertProfile(ProfilePatch::insert(profile, QStringLiteral("Lab"),
                                                               QStringLiteral("http://10.0.0.5:8080"), atSecs(0), atSecs(0))));
        (void)a.exportTo(shared.path());
        const QString broken = newId();
        const QString brokenName = QStringLiteral("1765870000000-0000-profiles-x.json");
        // The JSON stops after the first key, so parsing it has to fail.
        shared.write(QStringLiteral("changes/%1/%2").arg(broken, brokenName), "{\"op\":");

        Subject s;
        // A row this machine cannot name a change file after.
        waitTask(s.machine.db->upsertProfile(ProfilePatch::insert(
            QStringLiteral("not-a-uuid"), QStringLiteral("Odd"), QStringLiteral("http://h"), atSecs(0), atSecs(0))));
        s.enable(shared.path());
        QVERIFY(s.settled(1));
        SyncStatus status = s.service->status();
        QVERIFY(status.lastReport);
        QCOMPARE(status.lastReport->received, 1);
        // One error from exporting the odd row and one from importing the broken file. The status
        // shows the export error, which comes first.
        QCOMPARE(status.lastReport->errors.size(), 2);
        QCOMPARE(status.lastError, std::optional<QString>(QStringLiteral("profiles/not-a-uuid: the row id is not a UUID")));
        // The row that could not be exported stays in the outbox and is counted as pending.
        QCOMPARE(status.pending, 1);
        // Machine A and this one. The broken sender has only a changes folder and no device
        // record, so it is not counted.
        QCOMPARE(status.devices.size(), 2);
        QCOMPARE(s.refreshes, 1);

        // Export clean, import still failing on the one file: that file's line.
        waitTask(s.machine.db->run([](DbContext &ctx) { ctx.execute(QStringLiteral("DELETE FROM sync_outbox")); }));
        // Gives the run something valid to export, under the profile received from A. The outbox
        // was emptied by hand just before, because the odd row would otherwise fail again and hide
        // the import error.
        waitTask(s.machine.db->insertConversation(
            ConversationPatch::insert(newId(), profile, atSecs(5), atSecs(5))));
        s.fireTimer();
        QVERIFY(s.settled(2));
        status = s.service->status();
        QCOMPARE(status.lastReport->sent, 1);
        // Only the start is compared; the rest is the text of the parse failure.
        QVERIFY(status.lastError && status.lastError->startsWith(broken + QLatin1Char('/') + brokenName + ": "));
        QCOMPARE(status.pending, 0);
        QCOMPARE(s.refreshes, 1); // only sent: the profile list stays
    }

    void aFailedRunKeepsTheLastReport()
    {
        TempDir shared;
        Subject s;
        s.enable(shared.path());
        QVERIFY(s.settled(1));
        const SyncStatus before = s.service->status();

        // The folder is no longer usable.
        QVERIFY(QDir(shared.filePath(QStringLiteral("devices"))).removeRecursively());
        // A plain file under the folder's name keeps the run from writing its device record inside
        // it.
        shared.write(QStringLiteral("devices"), "a file where the folder was");
        s.machine.clock.advance(std::chrono::seconds(10));
        s.fireTimer();
        QVERIFY(s.settled(2));
        const SyncStatus after = s.service->status();
        QVERIFY(after.lastError && !after.lastError->isEmpty());
        // A failed run still moves lastRun forward, while the report and the device list stay
        // those of the last good run.
        QCOMPARE(after.lastRun, std::optional<QDateTime>(s.machine.clock.now()));
        QCOMPARE(after.lastReport, before.lastReport);
        QVERIFY(after.devices == before.devices);
        QVERIFY(s.timer->active); // the next tick tries again
    }

    void bookmarksResolveThroughTheHost()
    {
        TempDir shared;
        MethodChannel channel(QStringLiteral("test/sync-bookmarks"));
        bool refuse = false;
        int asked = 0;
        // The handler itself is no coroutine: it copies what it needs and passes it as arguments
        // to lambdas without captures. Arguments are copied into the coroutine's frame, whereas
        // captures would die with the temporary lambda while the task may still be suspended. It
        // refers to the locals above, which outlive the Subject declared after them.
        channel.setMethodCallHandler([&](QString method, QVariant args) -> QCoro::Task<MethodReply> {
            ++asked;
            if (method != QLatin1String("resolveBookmark"))
                return []() -> QCoro::Task<MethodReply> { co_return MethodReply::notImplemented(); }();
            const bool no = refuse;
            const QString path = shared.path();
            const QString bookmark = args.toMap().value(QStringLiteral("bookmark")).toString();
            return [](bool no, QString path, QString bookmark) -> QCoro::Task<MethodReply> {
                // Gives the path only for the exact bookmark stored in the settings, so a changed
                // or missing argument shows up as an error.
                if (no || bookmark != QLatin1String("Ym9vaw=="))
                    co_return MethodReply::error(QStringLiteral("bookmark"), QStringLiteral("stale"));
                co_return MethodReply::success(QVariantMap{{QStringLiteral("path"), path}});
            }(no, path, bookmark);
        });
        Subject s(std::make_shared<NativeBridge>(channel));
        // The stored path does not exist, so a clean run that fills the shared folder proves that
        // the path came from the resolved bookmark.
        const QMap<QString, QString> settings{{QStringLiteral("sync.enabled"), QStringLiteral("1")},
                                              {QStringLiteral("sync.folderPath"), QStringLiteral("/nonexistent/moved")},
                                              {QStringLiteral("sync.folderBookmark"), QStringLiteral("Ym9vaw==")}};
        s.configure(settings);
        QVERIFY(s.settled(1));
        QVERIFY(!s.service->status().lastError);
        QVERIFY(QDir(shared.filePath(QStringLiteral("devices"))).exists());

        // A bookmark the host refuses ends that configuration: no timer, no run.
        refuse = true;
        s.configure(settings);
        // The handler counts calls of whatever method, so 2 means one request for each
        // configure().
        QTRY_COMPARE(asked, 2);
        // A run that does not start leaves nothing to wait for, so a few rounds of events give the
        // refusal time to arrive before the checks.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!s.timer->active);
        QCOMPARE(s.runs, 1);
    }

    void theProviderFollowsTheSettings()
    {
        TempDir shared;
        DataFolder data;
        std::shared_ptr<AppDatabase> db = databaseProvider.read();
        int changes = 0;
        syncServiceProvider.listen(db.get(), [&](const SyncStatus &) { ++changes; }, true);
        QVERIFY(!syncServiceProvider.read().enabled);

        // The folder is stored first, so that it is already there when the second write switches
        // sync on.
        waitTask(db->setSetting(QStringLiteral("sync.folderPath"), shared.path()));
        waitTask(db->setSetting(QStringLiteral("sync.enabled"), QStringLiteral("1")));
        QTRY_VERIFY_WITH_TIMEOUT(syncServiceProvider.read().lastRun.has_value(), 10000);
        const SyncStatus status = syncServiceProvider.read();
        QVERIFY(status.enabled);
        QCOMPARE(status.folderPath, std::optional<QString>(shared.path()));
        QCOMPARE(status.devices.size(), 1);
        QVERIFY(changes > 1);
        QVERIFY(syncServiceProvider.notifier().service()->timerActive());
        // lastRun alone does not show that the run is over, so wait for it to end before disposing
        // the provider.
        QTRY_VERIFY(!syncServiceProvider.read().running);
        syncServiceProvider.dispose();
    }
};

QTEST_GUILESS_MAIN(TestSyncSchedule)
#include "tst_sync_schedule.moc"
