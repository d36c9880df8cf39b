/*
 * Drives two settings pages as a user would, typing, ticking, choosing and clicking, and then
 * checks what reached the database, the keyring, the providers and a fake HTTP server. Each test
 * starts with a fresh data folder, database handle and window, stores its starting values, mounts
 * a section as the window's central widget and works on child widgets found by object name.
 * Loading and saving finish later through the event loop, so a test first waits for stored values
 * to show up and only then edits or compares. Host override and keyring items outlive the window,
 * which is why they are cleared after each test.
 */
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data/row_patches.h"
#include "data_folder.h"
#include "fake_http_server.h"
#include "features/settings/agent_settings_section.h"
#include "features/settings/search_settings_section.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_select_pick.h"
#include "tools/state/tool_providers.h"
#include "keyring_lookup.h"
#include "screenshots.h"
#include "shown_window.h"
#include "test_env.h"
#include "ui/kv_colors.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "settings_shot.h"

#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Replaces the field's content by key events and ends with Return, which makes a line edit report
// that editing is finished; setText alone would not.
void typeAndEnter(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    // Needed for empty text: keyClicks then sends no key at all, so the selected old text would
    // stay unless it is deleted here.
    field->del();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// Builds a search answer with the given number of hits. The first title and the contents carry
// spaces on purpose, so a status line that shows "A" proves the title was trimmed.
nlohmann::ordered_json searxngBody(int hits, bool engines)
{
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (int i = 0; i < hits; ++i)
        results.push_back({{"title", i == 0 ? " A " : "B"}, {"url", "https://a.test/"}, {"content", " x "}});
    nlohmann::ordered_json body{{"results", results}};
    // One entry has a name and a reason, the other a name alone, so both shapes are covered; they
    // are expected to read "e1: timeout" and "e2".
    body["unresponsive_engines"] = engines ? nlohmann::ordered_json::parse("[[\"e1\",\"timeout\"],[\"e2\"]]")
                                           : nlohmann::ordered_json::array();
    return body;
}

} // namespace

// The Agents and Web search tabs on a real store and keyring; the search backends are fakes.
class TestAgentSearchSections : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;

    // Reads straight from the database and not through the settings provider. A key that was never
    // stored gives nullopt, which the tests keep apart from a stored empty string.
    std::optional<QString> setting(const QString &key) { return waitTask(m_db->getSetting(key)); }
    void set(const QString &key, const QString &value) { waitTask(m_db->setSetting(key, value)); }
    template <class T> T *mount(T *widget)
    {
        // The main window owns its central widget and disposes of the one it replaces, so after a
        // second mount the pointers into the earlier section must not be used again.
        m_window->setCentralWidget(settingsScrollPage(widget));
        return widget;
    }
    template <class T> T *find(QWidget *in, const QString &name)
    {
        T *found = in->findChild<T *>(name);
        // QVERIFY2 leaves its function with a bare return, which a function returning a pointer
        // can't do, so the check sits in a lambda. A miss is recorded as a failure, but null is
        // still returned to the caller.
        [&] { QVERIFY2(found, qPrintable(name)); }();
        return found;
    }
    QString addProfile(const QString &name, int minutes)
    {
        // The id follows from the name, "Beta" giving "beta-id", so the expected pool texts can
        // spell it out.
        const QString id = name.toLower() + QStringLiteral("-id");
        // Different minutes give the profiles distinct times, with the lower number being the
        // older one.
        const QDateTime at = QDateTime(QDate(2026, 1, 1), QTime(10, minutes));
        waitTask(m_db->upsertProfile(ProfilePatch::insert(id, name, QStringLiteral("http://127.0.0.1:9"), at, at)));
        return id;
    }
    QString status(QWidget *section) { return find<QLabel>(section, QStringLiteral("searchStatus"))->text(); }
    QColor statusColor(QWidget *section)
    {
        return find<QLabel>(section, QStringLiteral("searchStatus"))->palette().color(QPalette::WindowText);
    }
    // Presses the test button and returns once the outcome is on screen, so callers can read
    // status, colour, stored settings and the server's last request right after it.
    void runTest(QWidget *section)
    {
        auto *button = find<QPushButton>(section, QStringLiteral("testSearch"));
        auto *line = find<QLabel>(section, QStringLiteral("searchStatus"));
        line->hide(); // the test clears it; wait for the new one
        QTest::mouseClick(button, Qt::LeftButton);
        // The line was hidden above, so an outcome left from an earlier run can't satisfy this
        // wait. The button must be enabled again too, which makes a second run possible straight
        // away.
        QTRY_VERIFY_WITH_TIMEOUT(line->isVisible() && button->isEnabled(), 30000);
    }

    // Lets pending shows, layouts and the theme switch land before the picture is taken.
    void shoot(const QString &name)
    {
        // Several rounds, because handling one event can post others, such as a layout request
        // after a show.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        shootSettings(m_window.get(), name);
    }

private Q_SLOTS:
    // Runs once before the first test, so the home is already isolated when init makes the first
    // data folder and opens the database.
    void initTestCase() { isolateHome(); }

    // Runs before each test and each data row. The folder comes first, then the database, then the
    // window; cleanup lets them go in the opposite order.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        m_window = shownWindow({760, 820});
        // The tests click widgets and ask whether they are visible, which needs a window that is
        // really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Runs after a failed test as well, so an early return from a check can't leave a host
    // override or a key behind for the next one.
    void cleanup()
    {
        SearchSettingsSection::setKeyedHostOverride(std::nullopt);
        for (const char *p : {"brave", "tavily"})
            waitTask(SecretStore().remove(SecretStore::providerKeyName(QString::fromLatin1(p))));
        m_window.reset();
        m_db.reset();
        m_data.reset();
    }

    // Follows three odd inputs through storing and reading back: "0" is kept as "0" but shown as 1
    // on reopening, " abc " is kept trimmed but shown as 15, and an emptied model is kept as an
    // empty string.
    void agentFieldsFillLateAndStoreAsTyped()
    {
        set(QStringLiteral("agents.maxConcurrent"), QStringLiteral("5"));
        set(QStringLiteral("agents.maxSteps"), QStringLiteral("40"));
        set(QStringLiteral("agents.model"), QStringLiteral("qwen3"));
        // Built while the settings are still loading: the stored values arrive afterwards.
        QVERIFY(!settingsMapProvider.read().hasData());
        auto *section = mount(new AgentSettingsSection);
        auto *concurrent = find<QLineEdit>(section, QStringLiteral("agentsMaxConcurrent"));
        auto *steps = find<QLineEdit>(section, QStringLiteral("agentsMaxSteps"));
        auto *model = find<QLineEdit>(section, QStringLiteral("agentsModel"));
        QTRY_COMPARE(concurrent->text(), QStringLiteral("5"));
        QCOMPARE(steps->text(), QStringLiteral("40"));
        QCOMPARE(model->text(), QStringLiteral("qwen3"));

        typeAndEnter(concurrent, QStringLiteral("0"));
        typeAndEnter(steps, QStringLiteral(" abc "));
        typeAndEnter(model, QString());
        // Only the field entered last is polled; the two entered before it are then read once and
        // must already be stored.
        QTRY_COMPARE(setting(QStringLiteral("agents.model")), std::optional<QString>(QString()));
        QCOMPARE(setting(QStringLiteral("agents.maxConcurrent")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(setting(QStringLiteral("agents.maxSteps")), std::optional<QString>(QStringLiteral("abc")));
        // A later settings change does not refill what is being typed.
        steps->setText(QStringLiteral("7"));
        set(QStringLiteral("agents.model"), QStringLiteral("other"));
        // Waits until the provider itself carries the change. Without this the next check could
        // pass merely because the update had not arrived yet.
        QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(QStringLiteral("agents.model")), QStringLiteral("other"));
        QCOMPARE(steps->text(), QStringLiteral("7"));

        // Opened again: the readers' values.
        section = mount(new AgentSettingsSection);
        // Read without waiting, since the provider already holds data when the new section is
        // built. The 7 put in by setText was never entered, so the steps still come from the
        // stored "abc".
        QCOMPARE(find<QLineEdit>(section, QStringLiteral("agentsMaxConcurrent"))->text(), QStringLiteral("1"));
        QCOMPARE(find<QLineEdit>(section, QStringLiteral("agentsMaxSteps"))->text(), QStringLiteral("15"));
        QCOMPARE(find<QLineEdit>(section, QStringLiteral("agentsModel"))->text(), QStringLiteral("other"));
    }

    // Edits a pool that starts with an entry for an unknown profile and one whose limit of 6 is
    // above what the editor shows. Both must survive edits to other rows unchanged.
    void poolKeepsTickOrderAndForeignEntries()
    {
        const QString a = addProfile(QStringLiteral("Alpha"), 1);
        const QString b = addProfile(QStringLiteral("Beta"), 2);
        const QString c = addProfile(QStringLiteral("Gamma"), 3);
        set(QStringLiteral("agents.pool"), QStringLiteral("[{\"profile\":\"gone\",\"limit\":2},{\"profile\":\"") + c
                                               + QStringLiteral("\",\"limit\":6}]"));
        QTRY_VERIFY(profilesProvider.read().valueOr({}).size() == 3);
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        auto *section = mount(new AgentSettingsSection);
        QTRY_VERIFY(section->findChild<QCheckBox *>(QStringLiteral("poolTick:") + c));
        QVERIFY(!section->findChild<QWidget *>(QStringLiteral("poolRow:gone")));
        // The stored 6 is shown as 4, yet the comparisons below expect 6 to remain in the setting:
        // showing a row must not rewrite its limit.
        QCOMPARE(find<SettingsSelect>(section, QStringLiteral("poolLimit:") + c)->text(), QStringLiteral("4"));
        shoot(QStringLiteral("settings-agents-dark.png"));
        applyKvTheme(kvThemeData(Brightness::Light));
        shoot(QStringLiteral("settings-agents-light.png"));

        const auto pool = [this] { return setting(QStringLiteral("agents.pool")).value_or(QString()); };
        // Looks the box up on each call instead of keeping a pointer, so it doesn't depend on rows
        // staying the same objects between writes. A failed wait leaves only this lambda, not the
        // test.
        const auto tick = [&](const QString &id) {
            QTRY_VERIFY(section->findChild<QCheckBox *>(QStringLiteral("poolTick:") + id));
            auto *box = section->findChild<QCheckBox *>(QStringLiteral("poolTick:") + id);
            QTRY_VERIFY(box->isVisible());
            // Clicks near the left edge, where the indicator is. The middle of a wide check box
            // can lie outside the area that reacts to a click.
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        };
        tick(b);
        // A new tick goes to the end with limit 1. Ticking Alpha next puts it after Beta although
        // its profile is older, so the order is that of ticking and not of the profile list.
        QTRY_COMPARE(pool(), QStringLiteral("[{\"profile\":\"gone\",\"limit\":2},{\"profile\":\"gamma-id\",\"limit\":6},"
                                            "{\"profile\":\"beta-id\",\"limit\":1}]"));
        tick(a);
        QTRY_COMPARE(pool(), QStringLiteral("[{\"profile\":\"gone\",\"limit\":2},{\"profile\":\"gamma-id\",\"limit\":6},"
                                            "{\"profile\":\"beta-id\",\"limit\":1},{\"profile\":\"alpha-id\",\"limit\":1}]"));
        QTRY_VERIFY(section->findChild<SettingsSelect *>(QStringLiteral("poolLimit:") + a));
        choose(section->findChild<SettingsSelect *>(QStringLiteral("poolLimit:") + a), QStringLiteral("3"));
        // Changing a limit rewrites the entry in place: Alpha goes from 1 to 3 and keeps its
        // position.
        QTRY_COMPARE(pool(), QStringLiteral("[{\"profile\":\"gone\",\"limit\":2},{\"profile\":\"gamma-id\",\"limit\":6},"
                                            "{\"profile\":\"beta-id\",\"limit\":1},{\"profile\":\"alpha-id\",\"limit\":3}]"));
        tick(c);
        // Unticking removes just that profile's entry; the unknown one stays first and the rest
        // keep their order and limits.
        QTRY_COMPARE(pool(), QStringLiteral("[{\"profile\":\"gone\",\"limit\":2},{\"profile\":\"beta-id\",\"limit\":1},"
                                            "{\"profile\":\"alpha-id\",\"limit\":3}]"));

        // By keyboard: Space unticks, and the tick keeps the focus across its own write.
        auto *box = section->findChild<QCheckBox *>(QStringLiteral("poolTick:") + b);
        // A widget has keyboard focus only while its window is active, so the focus check at the
        // end depends on this.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(box, Qt::Key_Space);
        // Polls the provider rather than the database, so the change has come back to the settings
        // the section is built on before the box is examined.
        QTRY_VERIFY(!settingsMapProvider.read().valueOr({}).value(QStringLiteral("agents.pool")).contains(b));
        // Comes before the box is used again: the same pointer shows the row was kept and not
        // rebuilt, which is what lets focus survive.
        QCOMPARE(section->findChild<QCheckBox *>(QStringLiteral("poolTick:") + b), box);
        QVERIFY(!box->isChecked());
        QVERIFY(box->hasFocus());
    }

    // With a single profile there is nothing to choose from, so the editor stays hidden, and
    // merely opening the page must leave the stored pool as it was.
    void poolEditorHiddenWithOneProfile()
    {
        addProfile(QStringLiteral("Solo"), 1);
        set(QStringLiteral("agents.pool"), QStringLiteral("[{\"profile\":\"x\",\"limit\":3}]"));
        QTRY_VERIFY(profilesProvider.read().valueOr({}).size() == 1);
        auto *section = mount(new AgentSettingsSection);
        // A null name makes findChild match on the type alone.
        auto *editor = find<AgentPoolEditor>(section, QString());
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        QVERIFY(!editor->isVisible());
        QVERIFY(!section->findChild<QCheckBox *>());
        QCOMPARE(setting(QStringLiteral("agents.pool")), std::optional<QString>(QStringLiteral("[{\"profile\":\"x\",\"limit\":3}]")));
    }

    // Supplies the rows for searxngAnswers. No hits is an error with either engine list, but the
    // list decides the message: empty gives the general text, filled names the engines that stayed
    // silent.
    void searxngAnswers_data()
    {
        QTest::addColumn<int>("hits");
        QTest::addColumn<bool>("engines");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("error");
        QTest::newRow("three hits") << 3 << false << QStringLiteral("OK: 3 results, first \"A\"") << false;
        QTest::newRow("none") << 0 << false << QStringLiteral("The provider answered but returned no results.") << true;
        QTest::newRow("silent engines") << 0 << true
                                        << QStringLiteral("SearXNG's search engines are not answering (e1: timeout; e2)")
                                        << true;
    }

    void searxngAnswers()
    {
        QFETCH(int, hits);
        QFETCH(bool, engines);
        QFETCH(QString, expected);
        QFETCH(bool, error);
        FakeHttpServer server;
        // The base URL is entered with a trailing slash, and the request must still arrive at
        // "/sx/search" with one slash between the parts.
        server.on(QStringLiteral("GET"), QStringLiteral("/sx/search")).reply(FakeReply::json(200, searxngBody(hits, engines)));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        auto *section = mount(new SearchSettingsSection);
        // The URL is only put into the field, not saved, so finding it in the database afterwards
        // shows that running the test stores the form too, slash included.
        find<QLineEdit>(section, QStringLiteral("searxngBaseUrl"))->setText(server.url(QStringLiteral("/sx/")).toString());
        runTest(section);
        QCOMPARE(status(section), expected);
        QCOMPARE(statusColor(section), error ? KvTheme::kv().danger : KvTheme::kv().accent);
        const RecordedRequest request = server.lastRequest();
        QCOMPARE(request.path, QStringLiteral("/sx/search"));
        QCOMPARE(request.query, QStringLiteral("q=tailscale&format=json&safesearch=1"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(setting(QStringLiteral("search.searxng.baseUrl")), std::optional(server.url(QStringLiteral("/sx/")).toString()));
        if (hits == 3)
            shoot(QStringLiteral("settings-search-dark.png"));
    }

    // Three fields, three outcomes on saving: the emptied URL is stored as an empty string, "abc"
    // is not stored at all, and " 0 " is stored trimmed as "0".
    void emptyBaseUrlIsStoredAndFails()
    {
        set(QStringLiteral("search.searxng.baseUrl"), QStringLiteral("http://127.0.0.1:9"));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        auto *section = mount(new SearchSettingsSection);
        auto *base = find<QLineEdit>(section, QStringLiteral("searxngBaseUrl"));
        // The stored URL has to arrive before the field is cleared, or the late fill could put it
        // back.
        QTRY_COMPARE(base->text(), QStringLiteral("http://127.0.0.1:9"));
        base->clear();
        find<QLineEdit>(section, QStringLiteral("fetchMaxTokens"))->setText(QStringLiteral("abc"));
        find<QLineEdit>(section, QStringLiteral("toolMaxSteps"))->setText(QStringLiteral(" 0 "));
        runTest(section);
        QCOMPARE(setting(QStringLiteral("search.searxng.baseUrl")), std::optional<QString>(QString()));
        QCOMPARE(setting(QStringLiteral("tools.fetchMaxTokens")), std::nullopt);
        QCOMPARE(setting(QStringLiteral("tools.maxSteps")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(status(section), QStringLiteral("The SearXNG base URL is missing."));
        QCOMPARE(statusColor(section), KvTheme::kv().danger);
        // Not set up: the model is not offered web_search.
        QTRY_VERIFY_WITH_TIMEOUT(toolRegistryProvider.read().hasData(), 10000);
        for (const auto &tool : toolRegistryProvider.read().valueOr({}))
            QVERIFY(tool->name() != QLatin1String("web_search"));

        find<QLineEdit>(section, QStringLiteral("fetchMaxTokens"))->setText(QStringLiteral("100"));
        // The same field that dropped "abc" now takes a number, this time through the save button
        // instead of the test button.
        QTest::mouseClick(find<QPushButton>(section, QStringLiteral("saveSearch")), Qt::LeftButton);
        QTRY_COMPARE(setting(QStringLiteral("tools.fetchMaxTokens")), std::optional<QString>(QStringLiteral("100")));
    }

    // Takes two providers through choosing, testing and saving, with both sent to one fake server
    // and told apart by method and path.
    void keyedProvidersAndTheirKeys()
    {
        FakeHttpServer server;
        // The first request is refused and later ones succeed, so the two Brave runs below must
        // show the rejection first and the result second.
        server.on(QStringLiteral("GET"), QStringLiteral("/res/v1/web/search"))
            .replyOnce(FakeReply::error(401, QStringLiteral("bad key")))
            .reply(FakeReply::json(200, nlohmann::ordered_json::parse(
                                            "{\"web\":{\"results\":[{\"title\":\"Brave one\",\"url\":\"https://b.test/\",\"description\":\"d\"}]}}")));
        server.on(QStringLiteral("POST"), QStringLiteral("/search"))
            .reply(FakeReply::json(200, nlohmann::ordered_json::parse(
                                            "{\"results\":[{\"title\":\"Tav\",\"url\":\"https://t.test/\",\"content\":\"c\"}]}")));
        SearchSettingsSection::setKeyedHostOverride(server.baseUrl());
        // Both keys are in the keyring before the section is built, so each choice of provider can
        // be checked by the key that appears in the field.
        waitTask(SecretStore().write(SecretStore::providerKeyName(QStringLiteral("brave")), QStringLiteral("brave-key")));
        waitTask(SecretStore().write(SecretStore::providerKeyName(QStringLiteral("tavily")), QStringLiteral("tav-key")));
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        auto *section = mount(new SearchSettingsSection);
        auto *key = find<QLineEdit>(section, QStringLiteral("searchApiKey"));

        choose(find<SettingsSelect>(section, QStringLiteral("searchProvider")), QStringLiteral("Tavily"));
        // Loading the key is not immediate. Running the test before it shows up could send a
        // request without the right key.
        QTRY_COMPARE(key->text(), QStringLiteral("tav-key"));
        QTRY_COMPARE(setting(QStringLiteral("search.provider")), std::optional<QString>(QStringLiteral("tavily")));
        runTest(section);
        QCOMPARE(status(section), QStringLiteral("OK: 1 results, first \"Tav\""));
        const RecordedRequest tavily = server.lastRequest();
        QCOMPARE(tavily.header("Authorization"), QByteArray("Bearer tav-key"));
        QCOMPARE(tavily.header("Content-Type"), QByteArray("application/json"));
        // Compared byte for byte, so the order of the members and the lack of spaces count as
        // well.
        QCOMPARE(tavily.body, QByteArray("{\"query\":\"tailscale\",\"max_results\":3,\"search_depth\":\"basic\"}"));

        choose(find<SettingsSelect>(section, QStringLiteral("searchProvider")), QStringLiteral("Brave Search API"));
        QTRY_COMPARE(key->text(), QStringLiteral("brave-key"));
        runTest(section);
        QCOMPARE(status(section), QStringLiteral("The server rejected the API key (HTTP 401)."));
        QCOMPARE(statusColor(section), KvTheme::kv().danger);
        runTest(section);
        QCOMPARE(status(section), QStringLiteral("OK: 1 results, first \"Brave one\""));
        const RecordedRequest brave = server.lastRequest();
        QCOMPARE(brave.query, QStringLiteral("q=tailscale&count=3"));
        QCOMPARE(brave.header("X-Subscription-Token"), QByteArray("brave-key"));
        QCOMPARE(brave.header("Accept"), QByteArray("application/json"));

        // An emptied Tavily key deletes Tavily's item only.
        choose(find<SettingsSelect>(section, QStringLiteral("searchProvider")), QStringLiteral("Tavily"));
        // The wait matters before clearing: a key that loads afterwards would fill the field
        // again, and saving would then keep it.
        QTRY_COMPARE(key->text(), QStringLiteral("tav-key"));
        key->clear();
        QTest::mouseClick(find<QPushButton>(section, QStringLiteral("saveSearch")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(secretToolLookup(SecretStore::providerKeyName(QStringLiteral("tavily"))), std::nullopt, 10000);
        // The other provider's item must still be there, which shows that the removal goes by the
        // chosen provider.
        QCOMPARE(secretToolLookup(SecretStore::providerKeyName(QStringLiteral("brave"))), std::optional<QString>(QStringLiteral("brave-key")));

        // Brave chosen and saved: the next tool set offers web_search.
        choose(find<SettingsSelect>(section, QStringLiteral("searchProvider")), QStringLiteral("Brave Search API"));
        QTRY_COMPARE(key->text(), QStringLiteral("brave-key"));
        QTest::mouseClick(find<QPushButton>(section, QStringLiteral("saveSearch")), Qt::LeftButton);
        // The macro evaluates its expression again on each try, so the lambda reads the registry
        // afresh. A set that is still loading or lacks the tool counts as not yet, and the wait
        // goes on for up to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                const auto tools = toolRegistryProvider.read();
                if (!tools.hasData())
                    return false;
                for (const auto &tool : tools.valueOr({}))
                    if (tool->name() == QLatin1String("web_search"))
                        return true;
                return false;
            }(),
            10000);
        applyKvTheme(kvThemeData(Brightness::Light));
        shoot(QStringLiteral("settings-search-light.png"));
    }
};

QTEST_MAIN(TestAgentSearchSections)
#include "tst_agent_search_sections_gui.moc"
