/*
 * Drives the settings dialog in a shown window with mouse and key events and checks what it
 * displays, what it stores and how it closes. The helpers find widgets by object name in whichever
 * dialog is open, so a test opens the dialog and shows a tab before it looks for that tab's
 * controls. Stored values are read back through the database that the test holds. Model servers
 * are scripted local ones, and the native side answers through a method channel found by name;
 * that channel outlives a test, so its handler is cleared before and after each one.
 */
#include "closed_port.h"
#include "core/async/completion_latch.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "core/state/model_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "features/profiles/profile_editor.h"
#include "features/settings/connections_tab.h"
#include "features/settings/general_tab.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "open_settings_dialog.h"
#include "features/settings/settings_select_pick.h"
#include "features/settings/update_question.h"
#include "features/settings/updates_section.h"
#include "native_bridge.h"
#include "profile_rows.h"
#include "screenshots.h"
#include "shown_window.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "dialog_shot.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace kv;
using namespace kv::test;
using Persona = FakeModelServer::Persona;

namespace {

// A host that answers "updates.state" with state (or anything else as not implemented) and
// records what it was asked.
struct UpdaterHost {
    QVariant state;
    QStringList calls;
    QVariantList automatic;
    // Holding the reply keeps the caller suspended in the middle of its question, which lets a
    // test change the world around it first.
    std::shared_ptr<CompletionLatch> stateHeld; // when set, the state is answered once it is set

    // The handler captures this, so the struct must stay where it is and outlive the calls that
    // reach it. It only records what it is told: "updates.setAutomatic" lands in automatic but
    // does not alter state, so a later "updates.state" still gives what the test put there.
    void install()
    {
        MethodChannel::named(QString::fromLatin1(kNativeChannelName))
            .setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodReply> {
                // Recorded before any waiting, so a test can see that the question has arrived
                // while its answer is still held.
                calls << method;
                if (method == QLatin1String("updates.state")) {
                    // The local copy keeps the latch alive through the co_await even if stateHeld
                    // is replaced meanwhile. State itself is read after the wait, so the caller
                    // gets its value at the time of release.
                    if (const auto held = stateHeld)
                        co_await held->wait();
                    co_return MethodReply::success(state);
                }
                if (method == QLatin1String("updates.setAutomatic")) {
                    automatic << arguments.toMap().value(QStringLiteral("enabled"));
                    co_return MethodReply::success();
                }
                if (method == QLatin1String("updates.check"))
                    co_return MethodReply::success();
                co_return MethodReply::notImplemented();
            });
    }
};

// Only the two flags the tests vary are parameters. The version and build show up again in the
// expected row title, "Korvane 1.0 (42)".
QVariantMap updaterState(bool canCheck, bool asked)
{
    return {{QStringLiteral("automatic"), false}, {QStringLiteral("canCheck"), canCheck},
            {QStringLiteral("asked"), asked},     {QStringLiteral("version"), QStringLiteral("1.0")},
            {QStringLiteral("build"), QStringLiteral("42")}, {QStringLiteral("feedHost"), QString()}};
}

} // namespace

// The settings dialog on a real store: its frame and footer, the Connections tab, the row
// controls, the General tab and the updates group against scripted hosts.
class TestSettingsDialog : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;

    DialogHost *host() const { return DialogHost::of(m_window.get()); }
    SettingsDialog *dialog() const { return openSettingsDialog(m_window.get()); }
    // Gives null when no dialog is open or no child has both this name and this type. The lookup
    // runs afresh on each call, so it follows the dialog from one opening to the next.
    template <class W> W *in(const QString &name) const { return dialog() ? dialog()->findChild<W *>(name) : nullptr; }
    // Blocks until the read is done. A missing row is nullopt, which the tests tell apart from a
    // stored text.
    std::optional<QString> setting(const QString &key) { return waitTask(m_db->getSetting(key)); }

    // Shows the dialog and waits until the host has it. The task returned by showSettingsDialog is
    // dropped, since waiting on it is not what the tests want here.
    SettingsDialog *open()
    {
        (void)showSettingsDialog(m_window->centralWidget());
        // QTRY_VERIFY leaves its function with a plain return on failure, which does not compile
        // in one that returns a pointer; the lambda gives it a void function to leave. After a
        // timeout open() still goes on and returns null.
        [&] { QTRY_VERIFY(dialog()); }();
        return dialog();
    }
    // Waits for the provider to hold the stored settings, so that a dialog opened next starts from
    // them and not from a map still loading.
    void settingsLoaded() { QTRY_VERIFY(settingsMapProvider.read().hasData()); }
    // A null button is recorded as a failure and ends this helper only; the calling test runs on
    // to its next statement.
    void click(QAbstractButton *button)
    {
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void showTab(const QString &key) { click(in<QAbstractButton>(QStringLiteral("rail_") + key)); }
    void shoot(const QString &name)
    {
        shootDialog(m_window.get(), name + QStringLiteral(".png"), KvTheme::kv());
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // The data folder comes before the first read of the database provider, and the window last.
    // If a check fails here, Qt Test does not run the test function.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        MethodChannel::named(QString::fromLatin1(kNativeChannelName)).setMethodCallHandler({});
        m_db = databaseProvider.read();
        m_window = shownWindow({1000, 760}, new QWidget);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Takes things down in the opposite order: the window and its widgets first, then this test's
    // hold on the database, then the folder. The empty handler keeps a host scripted by one test
    // from answering in the next.
    void cleanup()
    {
        m_window.reset();
        m_db.reset();
        m_data.reset();
        MethodChannel::named(QString::fromLatin1(kNativeChannelName)).setMethodCallHandler({});
    }

    void opensOnGeneralWithinTheWindow()
    {
        SettingsDialog *d = open();
        QCOMPARE(d->currentTab(), QStringLiteral("general"));
        QCOMPARE(in<QLabel>(QStringLiteral("tabTitle"))->text(), QStringLiteral("General"));
        QCOMPARE(in<QLabel>(QStringLiteral("footerVersion"))->text(), QStringLiteral("Korvane 1.0"));
        // The 1000 by 760 window has room for the full 880 by 680. At 820 by 600 it has not, and
        // the dialog keeps a margin of 24 on each side instead: 820 - 48 = 772 wide and 600 - 48 =
        // 552 high.
        QTRY_COMPARE(d->size(), QSize(880, 680));
        m_window->resize(820, 600);
        QTRY_COMPARE(d->geometry(), QRect(24, 24, 820 - 48, 600 - 48));
        // Tabs are built on first show only.
        QVERIFY(!d->tabContent(QStringLiteral("sync")));
        showTab(QStringLiteral("sync"));
        QVERIFY(d->tabContent(QStringLiteral("sync")));
        QCOMPARE(in<QLabel>(QStringLiteral("tabTitle"))->text(), QStringLiteral("Sync"));

        // Escape closes; the next opening is on General again.
        QTest::keyClick(m_window->focusWidget() ? m_window->focusWidget() : m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog());
        QCOMPARE(open()->currentTab(), QStringLiteral("general"));
        // So does a click on the veil.
        QTest::mouseClick(dialog()->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!dialog());
    }

    // Both failures end in the same word: a server that answers with an error and a port where
    // nothing answers are "offline" alike.
    void footerFollowsTheServer_data()
    {
        QTest::addColumn<QString>("server"); // "none", "200", "500" or "closed"
        QTest::addColumn<QString>("line");
        QTest::newRow("no profile") << QStringLiteral("none") << QStringLiteral("Server: none · —");
        QTest::newRow("answering") << QStringLiteral("200") << QStringLiteral("Server: Studio · online");
        QTest::newRow("failing") << QStringLiteral("500") << QStringLiteral("Server: Studio · offline");
        QTest::newRow("closed port") << QStringLiteral("closed") << QStringLiteral("Server: Studio · offline");
    }

    void footerFollowsTheServer()
    {
        QFETCH(QString, server);
        QFETCH(QString, line);
        FakeModelServer fake(Persona::openAi);
        // A 200 whose body waits: the list is loading ("checking") until the test lets it go.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).handle([server](const RecordedRequest &) {
            // The server name is captured by value, as the handler is called later, from the event
            // loop. The chunk after hold() is sent only once "models" is released.
            return server == QLatin1String("500")
                ? FakeReply::error(500, QStringLiteral("boom"))
                : FakeReply::stream(200, "application/json").hold(QStringLiteral("models")).chunk(R"({"data":[{"id":"m1"}]})");
        });
        QString url = fake.baseUrl().toString();
        const ClosedPort closed;
        if (server == QLatin1String("closed")) {
            QVERIFY(closed.isValid());
            url = QStringLiteral("http://127.0.0.1:%1").arg(closed.port());
        }
        if (server != QLatin1String("none")) {
            // The profile has to be active before the dialog opens, or the footer would start from
            // "none" and the checks below could read that line.
            addProfile(*m_db, QStringLiteral("Studio"), url, QStringLiteral("openAi"));
            QTRY_VERIFY(activeProfileProvider.read().has_value());
        }
        SettingsDialog *d = open();
        if (server == QLatin1String("200")) {
            QTRY_COMPARE(d->serverLine(), QStringLiteral("Server: Studio · checking"));
            // One held reply means the request has reached the server and is still open. The line
            // is compared again at that point, so "checking" is proved for a request in flight and
            // not just for the moment before it was sent.
            QTRY_VERIFY_WITH_TIMEOUT(fake.http().heldCount() == 1, 15000);
            QCOMPARE(d->serverLine(), QStringLiteral("Server: Studio · checking"));
            fake.http().release(QStringLiteral("models"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(d->serverLine(), line, 20000);
        // "offline" alone could also come from a request that never got through; the recorded
        // request shows that this row's verdict follows the server's 500.
        if (server == QLatin1String("500"))
            QVERIFY(fake.http().requests(QStringLiteral("GET"), QStringLiteral("/v1/models")).size() >= 1);
    }

    // Starts from an empty store to see the placeholders, then adds two profiles while the dialog
    // is open, so the tab has to follow the database without being reopened.
    void connectionsListsTheProfiles()
    {
        SettingsDialog *d = open();
        showTab(QStringLiteral("connections"));
        QTRY_VERIFY(in<QLabel>(QStringLiteral("noProfiles")));
        QCOMPARE(in<QLabel>(QStringLiteral("noProfiles"))->text(), QStringLiteral("No profiles yet."));
        showTab(QStringLiteral("models"));
        QCOMPARE(in<QLabel>(QStringLiteral("noConnection"))->text(), QStringLiteral("Add a connection first"));

        const QString first = addProfile(*m_db, QStringLiteral("Studio"), QStringLiteral("http://127.0.0.1:9/v1"),
                                         QStringLiteral("auto"), 0);
        // The profile's own type stays "auto"; the detected one is what the tooltip names, as
        // "llama.cpp".
        changeProfile(*m_db, first, [](ProfilePatch &c) { c.detectedType = std::optional<QString>(QStringLiteral("llamaCpp")); });
        const QString paired = addProfile(*m_db, QStringLiteral("Mini"), QStringLiteral("http://127.0.0.1:10/v1"),
                                          QStringLiteral("ostrel"), 1);
        // A server id is what makes the row read "paired server"; Studio has none and its tooltip
        // ends after the type.
        changeProfile(*m_db, paired, [](ProfilePatch &c) { c.serverId = std::optional<QString>(QStringLiteral("srv-1")); });
        // Mini is made active although it stands second, so the active mark cannot be confused
        // with the first place in the list.
        waitTask(activeProfileIdProvider.notifier().select(paired));
        showTab(QStringLiteral("connections"));
        QTRY_VERIFY(in<QAbstractButton>(QStringLiteral("profile_") + paired));
        QTRY_VERIFY(!in<QLabel>(QStringLiteral("noProfiles")));
        auto *studioRow = in<QAbstractButton>(QStringLiteral("profile_") + first);
        auto *miniRow = in<QAbstractButton>(QStringLiteral("profile_") + paired);
        QTRY_VERIFY(miniRow && miniRow->property("active").toBool());
        studioRow = in<QAbstractButton>(QStringLiteral("profile_") + first);
        QVERIFY(!studioRow->property("active").toBool());
        QCOMPARE(studioRow->toolTip(), QStringLiteral("http://127.0.0.1:9/v1  ·  llama.cpp"));
        QCOMPARE(miniRow->toolTip(), QStringLiteral("http://127.0.0.1:10/v1  ·  Ostrel  ·  paired server"));
        QVERIFY(studioRow->y() < miniRow->y());
        shoot(QStringLiteral("settings-connections-dark"));

        // A row click edits that profile and leaves the active one alone.
        click(in<QAbstractButton>(QStringLiteral("profile_") + first));
        QTRY_VERIFY(qobject_cast<ProfileEditor *>(host()->topCard()));
        // The provider's value is itself optional. value_or folds "not loaded" and "no profile
        // chosen" into one nullopt, and neither equals the paired id.
        QCOMPARE(activeProfileIdProvider.read().valueOrNull().value_or(std::nullopt), std::optional<QString>(paired));
        QVERIFY(d);
    }

    // Tests the row controls by themselves, on a bare holder in the window. They report through
    // callbacks that write into local lists, so what is compared is the exact sequence of reports.
    void selectAndStepperRules()
    {
        QList<QVariant> calls;
        // The value 5000 matches neither entry, so the control shows the bare number rather than a
        // label.
        auto *select = new SettingsSelect(5000, {{4000, QStringLiteral("4k chars")}, {8000, QStringLiteral("8k chars")}},
                                          [&calls](const QVariant &v) { calls << v; });
        auto *holder = new QWidget(m_window->centralWidget());
        select->setParent(holder);
        holder->show();
        QCOMPARE(select->text(), QStringLiteral("5000"));
        choose(select, QStringLiteral("4k chars"));
        QCOMPARE(calls, QList<QVariant>{4000});
        // Setting the value from code must not report: the list holds one 4000 before this and
        // exactly two after the next choice. With a report from setValue there would be three.
        select->setValue(4000);
        choose(select, QStringLiteral("4k chars")); // the current entry again still reports
        QCOMPARE(calls, (QList<QVariant>{4000, 4000}));
        QTest::mouseClick(select, Qt::LeftButton);
        QTRY_VERIFY(select->menu());
        // The menu hangs from the button's lower left corner with a gap of 2, compared in screen
        // coordinates because a menu is a window of its own.
        QCOMPARE(select->menu()->geometry().topLeft(), select->mapToGlobal(QPoint(0, select->height() + 2)));
        select->menu()->close(); // dismissing reports nothing
        QCOMPARE(calls.size(), 2);

        // The two flags say which buttons are enabled at the value. afterMinus counts only where
        // minus is enabled, so the 0 beside value 1 is not compared.
        struct Case {
            int value;
            bool minus;
            bool plus;
            int afterMinus;
        };
        // The lower end, the upper end and a value past it. 60 steps down to 59 and does not jump
        // to 50, so a stored value out of range can be walked back.
        for (const Case &c : {Case{1, false, true, 0}, Case{50, true, false, 49}, Case{60, true, false, 59}}) {
            QList<int> steps;
            auto *stepper = new SettingsStepper(c.value, [&steps](int v) { steps << v; }, holder);
            stepper->show();
            QCOMPARE(stepper->findChild<QLabel *>(QStringLiteral("stepperValue"))->text(), QString::number(c.value));
            QCOMPARE(stepper->minusButton()->isEnabled(), c.minus);
            QCOMPARE(stepper->plusButton()->isEnabled(), c.plus);
            QTest::mouseClick(stepper->minusButton(), Qt::LeftButton);
            QTest::mouseClick(stepper->plusButton(), Qt::LeftButton);
            // Both buttons are clicked, and only the enabled one reports: 1 gives {2}, 50 gives
            // {49}, 60 gives {59}. For 50, plus stays dead even after minus was clicked, so the
            // stepper does not move by itself; it waits to be given the new value.
            QCOMPARE(steps, c.minus ? QList<int>{c.afterMinus} : QList<int>{c.value + 1});
            // Deleted inside the loop because its callback refers to steps, which ends with this
            // pass, and because the holder would otherwise keep it until the window goes.
            delete stepper;
        }

        QStringList submitted;
        // With true the typed text is masked: Return hands over the plain "sk", while the display
        // shows two dots and still holds them after the submit.
        auto *field = new SettingsField(QStringLiteral("hint"), [&submitted](const QString &t) { submitted << t; }, true, holder);
        field->show();
        QTest::keyClicks(field, QStringLiteral("sk"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(submitted, QStringList{QStringLiteral("sk")});
        QCOMPARE(field->displayText(), QStringLiteral("••"));
    }

    // A missing row and an unknown word both select "system"; the store is not corrected merely by
    // opening the dialog.
    void generalWritesTheme_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("selected");
        QTest::newRow("absent") << std::optional<QString>() << QStringLiteral("system");
        QTest::newRow("light") << std::optional<QString>(QStringLiteral("light")) << QStringLiteral("light");
        QTest::newRow("dark") << std::optional<QString>(QStringLiteral("dark")) << QStringLiteral("dark");
        QTest::newRow("junk") << std::optional<QString>(QStringLiteral("sepia")) << QStringLiteral("system");
    }

    // The value is written before the dialog opens, so the first part checks reading. The second
    // part checks that the cards follow the store and write to it.
    void generalWritesTheme()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, selected);
        if (stored)
            waitTask(m_db->setSetting(QStringLiteral("ui.theme"), *stored));
        settingsLoaded();
        open();
        for (const QString &mode : {QStringLiteral("system"), QStringLiteral("light"), QStringLiteral("dark")})
            QTRY_COMPARE(in<QAbstractButton>(QStringLiteral("theme_") + mode)->isChecked(), mode == selected);
        // The selected card writes again: delete the row underneath and click it.
        (void)waitTask(m_db->deleteSetting(QStringLiteral("ui.theme")));
        // In the "light" and "dark" rows the deletion moves the mark back to "system" while the
        // dialog is open. The row is absent at this point, so the value found after the click can
        // only have come from the click.
        QTRY_VERIFY(in<QAbstractButton>(QStringLiteral("theme_system"))->isChecked());
        click(in<QAbstractButton>(QStringLiteral("theme_system")));
        QTRY_COMPARE(setting(QStringLiteral("ui.theme")), std::optional<QString>(QStringLiteral("system")));
        QVERIFY(in<QAbstractButton>(QStringLiteral("theme_system"))->isChecked());
    }

    // The labels differ from the stored words: "Off" is kept as "none". An unknown chat effort
    // shows as Medium and an absent agent effort as Low.
    void generalEffortsAndDisclaimer()
    {
        waitTask(m_db->setSetting(QStringLiteral("thinking.chatEffort"), QStringLiteral("extreme")));
        settingsLoaded();
        open();
        auto *chat = in<SettingsSelect>(QStringLiteral("chatEffort"));
        auto *agents = in<SettingsSelect>(QStringLiteral("agentEffort"));
        QTRY_COMPARE(chat->text(), QStringLiteral("Medium"));
        QCOMPARE(agents->text(), QStringLiteral("Low"));
        // Medium is already on show, but the store still says "extreme"; choosing it has to write
        // "medium" and not be skipped as no change.
        choose(chat, QStringLiteral("Medium"));
        QTRY_COMPARE(setting(QStringLiteral("thinking.chatEffort")), std::optional<QString>(QStringLiteral("medium")));
        choose(chat, QStringLiteral("Off"));
        QTRY_COMPARE(setting(QStringLiteral("thinking.chatEffort")), std::optional<QString>(QStringLiteral("none")));
        QTRY_COMPARE(chat->text(), QStringLiteral("Off"));
        choose(agents, QStringLiteral("High"));
        QTRY_COMPARE(setting(QStringLiteral("thinking.agentEffort")), std::optional<QString>(QStringLiteral("high")));

        // Taken just before the disclaimer opens, so the comparison at the end proves that reading
        // it and leaving by Escape changes no setting.
        const SettingsMap before = waitTask(m_db->getAllSettings());
        click(in<QPushButton>(QStringLiteral("readDisclaimer")));
        QTRY_COMPARE(host()->topCard()->objectName(), QStringLiteral("kvDisclaimer"));
        QTest::keyClick(host()->topCard(), Qt::Key_Escape);
        // Escape removes the top card only; the settings dialog beneath it is on top again.
        QTRY_VERIFY(qobject_cast<SettingsDialog *>(host()->topCard()));
        QCOMPARE(waitTask(m_db->getAllSettings()), before);
    }

    // Uses the real native bridge instead of a script. The updates group then has no state to show
    // and hides itself.
    void linuxHostHasNoUpdates()
    {
        kv::host::NativeBridge::registerWith(MethodChannel::named(QString::fromLatin1(kNativeChannelName)));
        open();
        auto *section = in<UpdatesSection>(QStringLiteral("updatesSection"));
        QSignalSpy loaded(section, &UpdatesSection::loaded);
        // The load is run again because an earlier one may have finished before the spy was
        // connected; the spy hears only what comes after it.
        section->load();
        QTRY_VERIFY(!loaded.isEmpty());
        QVERIFY(!section->isVisible());
        QVERIFY(!section->state());
        // No question either: the ask completes without a card.
        const int cards = host()->openCount();
        waitTask(maybeAskAboutUpdates(m_window->centralWidget()));
        QCOMPARE(host()->openCount(), cards);
    }

    // Goes through the group on the General tab first, then closes the dialog and asks the
    // question on its own.
    void scriptedUpdater()
    {
        UpdaterHost updater;
        updater.state = updaterState(false, false);
        updater.install();
        open();
        auto *section = in<UpdatesSection>(QStringLiteral("updatesSection"));
        QTRY_VERIFY(section->isVisible());
        const auto group = section->findChildren<QLabel *>(QStringLiteral("rowTitle"));
        QCOMPARE(group.size(), 2);
        QCOMPARE(group[1]->text(), QStringLiteral("Korvane 1.0 (42)"));
        const auto subtitles = section->findChildren<QLabel *>(QStringLiteral("rowSubtitle"));
        QVERIFY(subtitles[0]->text().startsWith(QStringLiteral("Asks ") + updateHostName() + QStringLiteral(" once a day")));
        QCOMPARE(subtitles[1]->text(), QStringLiteral("Last checked: never"));
        // canCheck is false in the scripted state, and that alone is what disables the button.
        QVERIFY(!section->findChild<QPushButton *>(QStringLiteral("checkNow"))->isEnabled());
        shoot(QStringLiteral("settings-general-updates-dark"));
        host()->topCard()->finish();
        QTRY_VERIFY(!dialog());

        // The question: "Don't check" and Escape both answer false.
        for (const bool byEscape : {false, true}) {
            // The scripted state keeps asked at false whatever is answered, so the second pass
            // gets its question too. The record is cleared to make one answer per pass visible.
            updater.automatic.clear();
            // The task runs up to its first wait at once and is kept here, so the test can answer
            // the card before it waits for the end.
            auto ask = maybeAskAboutUpdates(m_window->centralWidget());
            QTRY_VERIFY(host()->topCard() && host()->topCard()->objectName() == QLatin1String("kvUpdateQuestion"));
            if (byEscape)
                QTest::keyClick(host()->topCard(), Qt::Key_Escape);
            else
                click(host()->topCard()->findChild<QPushButton *>(QStringLiteral("dontCheck")));
            waitTask(std::move(ask));
            QCOMPARE(updater.automatic, QVariantList{false});
        }

        // An unreadable state neither asks nor fails the caller.
        updater.state = QStringLiteral("garbage");
        updater.automatic.clear();
        waitTask(maybeAskAboutUpdates(m_window->centralWidget()));
        QCOMPARE(host()->openCount(), 0);
        QVERIFY(updater.automatic.isEmpty());
    }

    // The view that asked goes while the host is still reading its state: no question opens, the
    // answer is left alone, and the ask completes.
    void noQuestionOnceTheAskingViewIsGone()
    {
        UpdaterHost updater;
        // Checking is possible and the user was not asked yet, so the deleted view is the only
        // thing left to stop the question.
        updater.state = updaterState(true, false);
        updater.stateHeld = CompletionLatch::create();
        updater.install();
        // A widget of its own, so that it can be deleted while the window and the dialog host live
        // on.
        auto *asking = new QWidget(m_window->centralWidget());
        auto ask = maybeAskAboutUpdates(asking);
        QTRY_VERIFY(updater.calls.contains(QStringLiteral("updates.state")));
        // The order matters: the host has been asked, the view goes, and only then is the reply
        // let out, so the ask resumes with its view already gone.
        delete asking;
        updater.stateHeld->set();
        waitTask(std::move(ask));
        QCOMPARE(host()->openCount(), 0);
        QVERIFY(updater.automatic.isEmpty());
    }

    // Takes one picture per tab and theme. The tab list comes from the dialog itself, so a new tab
    // is covered without a change here.
    void everyTabInBothThemes()
    {
        addProfile(*m_db, QStringLiteral("Studio"), QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("auto"));
        settingsLoaded();
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            // Applied before opening, so the dialog is built in the theme its pictures are named
            // after.
            applyKvTheme(kvThemeData(b));
            open();
            const QString suffix = b == Brightness::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
            for (const QString &key : SettingsDialog::tabKeys()) {
                showTab(key);
                shoot(QStringLiteral("settings-") + key + suffix);
            }
            host()->topCard()->finish();
            QTRY_VERIFY(!dialog());
        }
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog_gui.moc"
