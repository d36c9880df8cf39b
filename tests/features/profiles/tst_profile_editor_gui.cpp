/*
 * Drives the profile editor through its widgets, then checks what reached the database, the
 * keyring, the settings and the notes on screen. init() builds a data folder, a scripted tailscale
 * command, the database handle and a window before each test function and data row, and cleanup()
 * releases the window, the database and the folder. In between, a test calls open(), fills the
 * fields by object name and uses testConnection() or clickSave(). A successful save closes the
 * card, so most save tests wait for editor() to turn null before they read rows with allProfiles()
 * or stored(). Rows that must exist beforehand go straight into the database through addProfile()
 * and addChat().
 */
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "core/platform/secret_store.h"
#include "core/platform/tailscale_status.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "held_store.h"
#include "features/profiles/profile_delete_question.h"
#include "features/profiles/profile_editor.h"
#include "features/profiles/tailnet_note.h"
#include "keyring_lookup.h"
#include "new_id.h"
#include "screenshots.h"
#include "shown_window.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "dialog_shot.h"
#include "database_settled.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Persona = FakeModelServer::Persona;

namespace {

// Two peers for the note to match: mini is online and has an IPv4 and an IPv6 address, old is
// offline and has an empty HostName. The empty name matters, because the note then has to name the
// device some other way.
const QByteArray kTailnet = R"({"BackendState":"Running","Self":{"DNSName":"box.tail1234.ts.net.",)"
                            R"("TailscaleIPs":["100.101.102.103"],"UserID":1},"User":{"1":{"LoginName":"ann@example.com"}},)"
                            R"("Peer":{"n1":{"DNSName":"mini.tail1234.ts.net.","HostName":"mini","Online":true,)"
                            R"("TailscaleIPs":["100.64.0.2","fd7a:115c:a1e0:ab12:4843:cd96:6258:b240"]},)"
                            R"("n2":{"DNSName":"old.tail1234.ts.net.","HostName":"","Online":false,)"
                            R"("TailscaleIPs":["100.64.0.3"]}}})";

} // namespace

// The connection-profile editor over a real store, the session keyring, fake model servers and
// a stand-in Tailscale tool.
class TestProfileEditor : public QObject {
    Q_OBJECT
private:
    // Made anew in init() before the database is read, and dropped in cleanup() after m_db.
    std::unique_ptr<DataFolder> m_data;
    // Holds the tailscale script. cleanup() leaves it alone; the next init() replaces it, after
    // the candidate list has gone back to its defaults.
    std::unique_ptr<TempDir> m_bin;
    std::unique_ptr<QMainWindow> m_window;
    // Shares ownership with whatever else holds the database, so it is reset explicitly before the
    // data folder goes.
    std::shared_ptr<AppDatabase> m_db;

    DialogHost *host() const { return DialogHost::of(m_window.get()); }
    // Null when no card is open, but also when another card, such as the delete question, lies on
    // top of the editor. A null result therefore does not prove that the editor has closed.
    ProfileEditor *editor() const { return qobject_cast<ProfileEditor *>(host()->topCard()); }
    // Matches by widget type as well as object name, and gives null if either differs or the
    // editor is not the top card. Most callers use the pointer straight away, so open() has to
    // have succeeded first.
    template <class W> W *in(const char *name) const { return editor() ? editor()->findChild<W *>(QLatin1String(name)) : nullptr; }
    QLineEdit *field(const char *name) const { return in<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return in<QPushButton>(name); }
    QLabel *label(const char *name) const { return in<QLabel>(name); }

    // The Tailscale tool the status provider finds: a script answering out with exit code.
    void tailscaleAnswers(const QByteArray &out, int code = 0)
    {
        // The quoted 'EOF' keeps the shell from expanding dollar signs or backticks in the JSON.
        // The text must not hold a line that is just EOF, as that would end it early.
        const QString path = m_bin->write(QStringLiteral("tailscale"), "#!/bin/sh\ncat <<'EOF'\n" + out + "\nEOF\nexit "
                                                                             + QByteArray::number(code) + "\n");
        // Adds the owner's execute bit to the permissions the file already has, since the script
        // is started by its path.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        TailscaleStatus::setBinaryCandidates({path});
    }

    // Without a profile the card creates one, with a profile it edits that one. A failing check in
    // here returns from this helper, not from the test that called it.
    void open(std::optional<Profile> profile = std::nullopt)
    {
        (void)showProfileEditor(m_window->centralWidget(), std::move(profile));
        QTRY_VERIFY(editor());
    }

    void setUrl(const QString &text)
    {
        // Selecting everything first makes the typed text replace the old address instead of being
        // added to it, so the helper can be called repeatedly on one card.
        field("baseUrl")->selectAll();
        QTest::keyClicks(field("baseUrl"), text);
        if (field("baseUrl")->text() != text) // keyClicks may be eaten by an input method
            field("baseUrl")->setText(text);
    }

    // Only the address goes in by key presses; name and key are set directly. Spaces around the
    // values are passed on as given, which lets a test check the trimming.
    void fillNew(const QString &name, const QString &url, const QString &key)
    {
        field("name")->setText(name);
        setUrl(url);
        field("apiKey")->setText(key);
    }

    void chooseType(ServerType type)
    {
        // The item is found by the enum's integer value stored with it, not by its visible text or
        // position. A type missing from the list would give -1 and clear the selection.
        auto *combo = in<QComboBox>("serverType");
        combo->setCurrentIndex(combo->findData(int(type)));
    }

    // Runs the test and waits for its line.
    QString testConnection()
    {
        // qWaitFor looks at its condition before it waits, so this counts on the click itself
        // having switched isTesting() on. If the editor goes away or 15 seconds pass, the
        // placeholder text comes back and fails the caller's comparison with a real result line.
        QTest::mouseClick(button("testConnection"), Qt::LeftButton);
        if (!QTest::qWaitFor([this] { return editor() && !editor()->isTesting(); }, 15000))
            return QStringLiteral("<still testing>");
        return label("testResult")->text();
    }

    void clickSave() { QTest::mouseClick(button("save"), Qt::LeftButton); }

    // Writes the row without the editor, so no key is stored and the active profile is not set.
    // The default model is derived from the name: "Studio" gets "Studio-model", which the delete
    // test looks for later.
    QString addProfile(const QString &name, std::optional<QString> serverId = std::nullopt, qint64 sortOrder = 0)
    {
        const QString id = newId();
        // The creation time moves with the sort order, so a profile with sortOrder 1 is dated one
        // second after one with 0 made at the same moment. Both keys that allProfiles() sorts by
        // then agree.
        const QDateTime now = QDateTime::currentDateTime().addSecs(sortOrder);
        ProfilePatch p = ProfilePatch::insert(id, name, QStringLiteral("http://127.0.0.1:9/v1"), now, now);
        p.sortOrder = sortOrder;
        p.defaultModel = std::optional<QString>(name + QStringLiteral("-model"));
        p.serverId = serverId;
        // The engine goes with the server: a profile bound to a server is a Router one, an unbound
        // profile has neither value.
        p.serverEngine = serverId ? std::optional<ServerEngine>(ServerEngine::Router) : std::nullopt;
        waitTask(m_db->upsertProfile(p));
        return id;
    }

    // Gives the chat no model, so a model found on it after a delete must have come from the move
    // to the heir.
    QString addChat(const QString &profileId)
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(m_db->insertConversation(ConversationPatch::insert(id, profileId, now, now)));
        return id;
    }

    // Empty once the row is gone, which is how the delete test tells that a profile was removed.
    std::optional<Profile> stored(const QString &id) { return waitTask(m_db->getProfile(id)); }
    // Reads the table itself, so the count shows rows that a save wrote although the editor
    // reported an error.
    QList<Profile> allProfiles() { return waitTask(m_db->run([](DbContext &ctx) {
            return ctx.select<Profile>(QStringLiteral("SELECT * FROM profiles ORDER BY sort_order, created_at")); })); }

    void shoot(const QString &name)
    {
        kv::test::shootDialog(m_window.get(), name + QStringLiteral(".png"), KvTheme::kv());
    }

private Q_SLOTS:
    // Qt Test calls this once ahead of the first init(), so the home directory is already isolated
    // when the first data folder and database are made.
    void initTestCase() { kv::test::isolateHome(); }

    // Runs again for every data row, so rows of one test do not see each other's profiles. The
    // script is in place before any editor opens; a test that needs another answer replaces it
    // before calling open().
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_bin = std::make_unique<TempDir>();
        tailscaleAnswers(kTailnet);
        m_db = databaseProvider.read();
        m_window = shownWindow({900, 720}, new QWidget);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // Taken down from the outside in: the window with its cards goes first, then this handle
        // on the database, then the folder. The candidate list is static and would outlive the
        // test, so it is put back to the defaults.
        m_window.reset();
        m_db.reset();
        m_data.reset();
        TailscaleStatus::setBinaryCandidates(TailscaleStatus::defaultBinaryCandidates());
    }

    // The line column is a regular expression, because the milliseconds differ on each run.
    // serverType is what the user chose and detectedType what the test found, so a row can store
    // "auto" next to "llamaCpp".
    void testThenSaveANewProfile_data()
    {
        QTest::addColumn<int>("persona");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("serverType");
        QTest::addColumn<QString>("detectedType");
        QTest::addColumn<QString>("defaultModel");
        // With two models there is no single one to pick, so the default model stays empty. The
        // rows whose server lists one model expect that model's name.
        QTest::newRow("llama.cpp router, two models")
            << int(Persona::llamaCpp) << int(ServerType::auto_)
            << QStringLiteral("llama\\.cpp  ·  \\d+ ms  ·  2 models  ·  b5123-abc") << QStringLiteral("auto")
            << QStringLiteral("llamaCpp") << QString();
        QTest::newRow("Ollama, one model becomes the default")
            << int(Persona::ollama) << int(ServerType::auto_) << QStringLiteral("Ollama  ·  \\d+ ms  ·  1 model  ·  0\\.6\\.2")
            << QStringLiteral("auto") << QStringLiteral("ollama") << QStringLiteral("llama3.2:3b");
        QTest::newRow("Ostrel by its Server header")
            << int(Persona::ostrel) << int(ServerType::auto_) << QStringLiteral("Ostrel  ·  \\d+ ms  ·  1 model  ·  ostrel/0\\.9\\.3")
            << QStringLiteral("auto") << QStringLiteral("ostrel") << QStringLiteral("ostrel-qwen");
        QTest::newRow("generic server, no version")
            << int(Persona::openAi) << int(ServerType::auto_) << QStringLiteral("Generic OpenAI  ·  \\d+ ms  ·  1 model")
            << QStringLiteral("auto") << QStringLiteral("openAi") << QStringLiteral("gpt-local");
        // Here the choice is Ollama rather than auto, so serverType holds "ollama" as well, where
        // the automatic Ollama row keeps "auto" in it.
        QTest::newRow("chosen type is kept in both columns")
            << int(Persona::ollama) << int(ServerType::ollama) << QStringLiteral("Ollama  ·  \\d+ ms  ·  1 model  ·  0\\.6\\.2")
            << QStringLiteral("ollama") << QStringLiteral("ollama") << QStringLiteral("llama3.2:3b");
    }

    void testThenSaveANewProfile()
    {
        QFETCH(int, persona);
        QFETCH(int, chosen);
        QFETCH(QString, line);
        QFETCH(QString, serverType);
        QFETCH(QString, detectedType);
        QFETCH(QString, defaultModel);
        FakeModelServer server(static_cast<Persona>(persona));
        open();
        QCOMPARE(label("title")->text(), QStringLiteral("New connection profile"));
        // A profile that is not stored yet offers nothing to delete, so the button is absent
        // rather than disabled.
        QVERIFY(!button("delete"));
        // Asks the window which child has its focus, which works even when the desktop has not
        // made the window active. The cast gives both sides of the comparison the same type.
        QTRY_COMPARE(m_window->focusWidget(), static_cast<QWidget *>(field("name")));
        // Name and key carry spaces that must go: "  Studio  " is stored as "Studio" and " sk-test
        // " as "sk-test". The slash added to the address must stay in the stored row, while the
        // request still goes to /v1/models.
        fillNew(QStringLiteral("  Studio  "), server.baseUrl().toString() + QStringLiteral("/"), QStringLiteral(" sk-test "));
        chooseType(static_cast<ServerType>(chosen));

        const QString result = testConnection();
        // The anchors make the expression cover the whole line, so a version shown for the generic
        // server, which reports none, would fail its row.
        QVERIFY2(QRegularExpression(QStringLiteral("^") + line + QStringLiteral("$")).match(result).hasMatch(),
                 qPrintable(result));
        // The test sent the trimmed key.
        QCOMPARE(server.http().requests(QStringLiteral("GET"), QStringLiteral("/v1/models")).constLast().header("authorization"),
                 QByteArray("Bearer sk-test"));

        clickSave();
        QTRY_VERIFY(!editor());
        const QList<Profile> profiles = allProfiles();
        QCOMPARE(profiles.size(), 1);
        const Profile &p = profiles.constFirst();
        QCOMPARE(p.name, QStringLiteral("Studio"));
        QCOMPARE(p.baseUrl, server.baseUrl().toString() + QStringLiteral("/"));
        QCOMPARE(p.serverType, serverType);
        QCOMPARE(p.detectedType.value_or(QString()), detectedType);
        QCOMPARE(p.defaultModel.value_or(QString()), defaultModel);
        QVERIFY(!p.serverId);
        // The key is filed under a name made from the profile's id, so it can only be looked up
        // once the stored row has given that id.
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(p.id)), std::optional<QString>(QStringLiteral("sk-test")));
        // A newly created profile becomes the active one, in the running app and in the saved
        // setting. The provider may lag behind the save, hence the polling. value_or turns "not
        // loaded yet" and "no active profile" into the same empty value.
        QTRY_COMPARE(activeProfileIdProvider.read().valueOrNull().value_or(std::nullopt), std::optional<QString>(p.id));
        QCOMPARE(waitTask(m_db->getSetting(QStringLiteral("activeProfileId"))), std::optional<QString>(p.id));
    }

    void failedTestShowsTheErrorAndStaysUsable()
    {
        FakeModelServer server(Persona::openAi);
        // Replaces the persona's usual model list with a refusal. The expected line is the
        // editor's own wording with the status code, not the "Invalid API key" from the server's
        // answer.
        server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models"))
            .reply(FakeReply::json(401, FakeModelServer::Json{{"error", {{"message", "Invalid API key"}}}}));
        open();
        fillNew(QStringLiteral("Box"), server.baseUrl().toString(), QStringLiteral("wrong"));
        QCOMPARE(testConnection(), QStringLiteral("The server rejected the API key (HTTP 401)."));
        QCOMPARE(label("testResult")->palette().color(QPalette::WindowText), KvColors::dark().danger);
        QVERIFY(button("testConnection")->isEnabled());

        // Saving without a successful test: auto, nothing detected, no default model.
        clickSave();
        QTRY_VERIFY(!editor());
        const Profile p = allProfiles().constFirst();
        QCOMPARE(p.serverType, QStringLiteral("auto"));
        QVERIFY(!p.detectedType);
        QVERIFY(!p.defaultModel);
    }

    void unreachableServer()
    {
        open();
        // Nothing is expected to listen on port 9 of this computer, so the attempt fails without
        // leaving the machine. The check asks only that the message names the address, not for its
        // exact words.
        fillNew(QStringLiteral("Box"), QStringLiteral("http://127.0.0.1:9"), {});
        const QString result = testConnection();
        QVERIFY2(result.contains(QStringLiteral("127.0.0.1")), qPrintable(result));
        QVERIFY(button("testConnection")->isEnabled());
    }

    void addressRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("host");
        QTest::newRow("http") << QStringLiteral("http://studio.local:8080/v1") << true << QStringLiteral("studio.local");
        QTest::newRow("https, spaces around") << QStringLiteral("  https://box.tail1234.ts.net  ") << true
                                              << QStringLiteral("box.tail1234.ts.net");
        QTest::newRow("upper-case scheme") << QStringLiteral("HTTPS://Box.example.com") << true
                                           << QStringLiteral("box.example.com");
        QTest::newRow("ftp") << QStringLiteral("ftp://files.example.com") << false << QString();
        // QUrl reads "localhost" here as the scheme and not as the host, so it is not enough to
        // check that some scheme is present.
        QTest::newRow("no scheme, name and port") << QStringLiteral("localhost:8080") << false << QString();
        QTest::newRow("no scheme, address and port") << QStringLiteral("192.168.1.5:8080") << false << QString();
        QTest::newRow("scheme only") << QStringLiteral("https://") << false << QString();
        QTest::newRow("IPv6 with port") << QStringLiteral("http://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:8080/v1")
                                        << true << QStringLiteral("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240");
        QTest::newRow("IPv6 without port") << QStringLiteral("https://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]") << true
                                           << QStringLiteral("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240");
        // The address already has eight groups, so a ninth part after another colon cannot be told
        // apart as a port. The brackets are what separates the two.
        QTest::newRow("IPv6 without brackets") << QStringLiteral("http://fd7a:115c:a1e0:ab12:4843:cd96:6258:b240:8080")
                                               << false << QString();
    }

    void addressRules()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(QString, host);
        // The rule is checked twice, first as a plain function and then through the card: the Test
        // button must be enabled for exactly the addresses that urlInEffect() accepts. Accepted
        // rows end there, without contacting the host.
        const std::optional<QUrl> url = ProfileEditor::urlInEffect(text);
        QCOMPARE(url.has_value(), accepted);
        if (url)
            QCOMPARE(url->host(), host);

        open();
        field("name")->setText(QStringLiteral("Box"));
        field("baseUrl")->setText(text);
        QCOMPARE(button("testConnection")->isEnabled(), accepted);
        if (accepted)
            return;
        // Unlike Test, Save can still be pressed with a bad address. The click then shows the
        // error instead of storing anything.
        clickSave();
        QTRY_VERIFY(label("baseUrlError")->isVisible());
        QCOMPARE(label("baseUrlError")->text(), QStringLiteral("Enter a full URL with https:// or http://"));
        kv::test::settleDatabase(*m_db); // a save that went ahead anyway would have landed by now
        QVERIFY(editor());
        QVERIFY(allProfiles().isEmpty());
    }

    // Three spaces count as no name. The address is valid, so the name's error has to show up
    // alone.
    void nameIsRequired()
    {
        open();
        field("name")->setText(QStringLiteral("   "));
        setUrl(QStringLiteral("http://127.0.0.1:9"));
        clickSave();
        QTRY_VERIFY(label("nameError")->isVisible());
        QCOMPARE(label("nameError")->text(), QStringLiteral("Required"));
        QVERIFY(!label("baseUrlError")->isVisible());
        QVERIFY(allProfiles().isEmpty());
    }

    // Each row first types a value that is still wrong, two spaces or a scheme without a host, and
    // then a right one. Only the second may remove the error, so a mere edit is not enough.
    void errorsGoOnceTheFieldIsValid_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("stillInvalid");
        QTest::addColumn<QString>("valid");
        QTest::newRow("name") << "name" << "nameError" << "  " << "Box";
        QTest::newRow("base URL") << "baseUrl" << "baseUrlError" << "https://" << "http://127.0.0.1:9";
    }

    void errorsGoOnceTheFieldIsValid()
    {
        QFETCH(QString, which);
        QFETCH(QString, error);
        QFETCH(QString, stillInvalid);
        QFETCH(QString, valid);
        open();
        // Both fields are made wrong before the one click on Save, so both errors are showing when
        // a single field is then put right.
        field("name")->clear();
        field("baseUrl")->setText(QStringLiteral("not a url"));
        clickSave();
        QTRY_VERIFY(label(qPrintable(error))->isVisible());

        QLineEdit *edit = field(qPrintable(which));
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, stillInvalid);
        QVERIFY(label(qPrintable(error))->isVisible());
        edit->selectAll();
        QTest::keyClicks(edit, valid);
        // Makes sure the keys really arrived. If an input method had swallowed some, the next
        // check would fail for a reason that has nothing to do with the editor.
        QCOMPARE(edit->text(), valid);
        QVERIFY(!label(qPrintable(error))->isVisible());
        // The other field's error stays until that one is right too.
        const char *other = error == QLatin1String("nameError") ? "baseUrlError" : "nameError";
        QVERIFY(label(other)->isVisible());
        QVERIFY(allProfiles().isEmpty());
    }

    void testingLeavesTheFocusWhereItWas()
    {
        FakeModelServer server(Persona::openAi);
        open();
        QTRY_VERIFY(field("name")->hasFocus()); // a new profile starts in its name
        QCoreApplication::processEvents();        // and the opening's own focus request is done
        fillNew(QStringLiteral("Box"), server.baseUrl().toString(), {});
        QLineEdit *url = field("baseUrl");
        QLineEdit *name = field("name");
        url->setFocus();
        QTRY_VERIFY(url->hasFocus());
        // Puts the caret at the end and drops any selection, so the field is in a known state
        // before the test runs.
        url->end(false);

        // By pointer: the caret stays in the address field.
        QVERIFY(!testConnection().isEmpty());
        QVERIFY(url->hasFocus());
        // A line edit that gets the focus by Tab selects its text, so a selection in the name
        // would show that the focus passed through it, even if it has moved on since.
        QVERIFY(!name->hasSelectedText());

        // By keyboard: the focus comes back to the button, never to the name.
        button("testConnection")->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(button("testConnection")->hasFocus());
        QTest::keyClick(button("testConnection"), Qt::Key_Space);
        // Satisfied while the test runs and also if it is already over, since a nearby server can
        // answer before the first look.
        QTRY_VERIFY(editor()->isTesting() || button("testConnection")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!editor()->isTesting(), 15000);
        QVERIFY(!name->hasFocus());
        QVERIFY(!name->hasSelectedText());
        // Qt takes the focus away from a widget that gets disabled, so a button disabled for the
        // length of the test has to be given it back afterwards. That may come a little later than
        // the end of the test, hence the polling.
        QTRY_VERIFY(button("testConnection")->hasFocus());
    }

    void saveCanBePressedAgainAfterAFailure()
    {
        // The store refuses new profiles for a while.
        waitTask(m_db->run([](DbContext &ctx) {
            // RAISE(ABORT) cancels the insert and hands its text to the caller as the error
            // message. The trigger concerns inserts into this one table, so the rest of the
            // database keeps working.
            ctx.execute(QStringLiteral("CREATE TRIGGER refuse_profiles BEFORE INSERT ON profiles "
                                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        }));
        open();
        fillNew(QStringLiteral("Box"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("k1"));
        clickSave();
        QTRY_VERIFY(label("failure")->isVisible());
        // The database's own message must reach the user, not just a general note that saving
        // failed.
        QVERIFY2(label("failure")->text().contains(QStringLiteral("database or disk is full")),
                 qPrintable(label("failure")->text()));
        QVERIFY(button("save")->isEnabled());
        QVERIFY(!editor()->isSaving());
        QVERIFY(allProfiles().isEmpty());
        shoot(QStringLiteral("profile_editor_save_failed_dark"));

        // Once the trigger is gone, the second click saves what is still in the card; the fields
        // are not filled in again. One row at the end shows that the failed attempt left nothing
        // behind.
        waitTask(m_db->run([](DbContext &ctx) { ctx.execute(QStringLiteral("DROP TRIGGER refuse_profiles")); }));
        clickSave();
        QTRY_VERIFY(!editor());
        QCOMPARE(allProfiles().size(), 1);
    }

    // The editor goes while its save still waits for the store: the save lands all the same.
    void closingWhileSavingStillStores()
    {
        open();
        fillNew(QStringLiteral("Late"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("sk-late"));
        // Turns null when the card is destroyed. editor() could not show that, because it is also
        // null when the card is just not on top.
        QPointer<ProfileEditor> card = editor();
        {
            // Keeps the store busy until the end of this block, so the save is certain to be
            // pending when Escape is pressed. Without it the save might finish first and close the
            // card by itself.
            HeldStore held(*m_db);
            QVERIFY(held.holding());
            clickSave();
            QVERIFY(card->isSaving());
            QTest::keyClick(card, Qt::Key_Escape);
            QTRY_VERIFY(!card);
        }
        // With the card gone, nothing on screen tells when the save is done, so row, key and
        // active profile are each polled for.
        QTRY_COMPARE(allProfiles().size(), 1);
        const QString id = allProfiles().constFirst().id;
        QTRY_COMPARE(secretToolLookup(SecretStore::profileKeyName(id)), std::optional<QString>(QStringLiteral("sk-late")));
        QTRY_COMPARE(waitTask(m_db->getSetting(QStringLiteral("activeProfileId"))), std::optional(id));
    }

    void editKeepsBindingAndClearsKey()
    {
        const QString serverId = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(m_db->upsertServer(ServerPatch::insert(serverId, QStringLiteral("mini"), QStringLiteral("mini.ts.net"),
                                                             QStringLiteral("https://mini.ts.net:8446"), now, now, now)));
        // Server id, engine, sort order 3 and default model are all set here and not touched in
        // the card, so a save that rebuilt the row from the visible fields alone would lose them.
        const QString id = addProfile(QStringLiteral("Router"), serverId, 3);
        const auto store = secretStoreProvider.read();
        waitTask(store->write(SecretStore::profileKeyName(id), QStringLiteral("sk-old")));
        // An id that belongs to no profile here, so the save making the edited profile active
        // would be noticed at the end.
        waitTask(m_db->setSetting(QStringLiteral("activeProfileId"), QStringLiteral("someone-else")));

        open(stored(id));
        QCOMPARE(label("title")->text(), QStringLiteral("Edit profile"));
        QVERIFY(button("delete"));
        // The key reaches the field some time after the card opens. Waiting for it means that
        // clear() further down empties a loaded field and so stands for a user removing the key.
        QTRY_COMPARE(field("apiKey")->text(), QStringLiteral("sk-old"));
        QCOMPARE(field("apiKey")->echoMode(), QLineEdit::Password);
        editor()->findChild<QAction *>(QStringLiteral("toggleKey"))->trigger();
        QCOMPARE(field("apiKey")->echoMode(), QLineEdit::Normal);

        // Saving with an empty key field removes the keyring entry instead of keeping the old one;
        // the lookup after the save has to find nothing.
        field("apiKey")->clear();
        field("name")->setText(QStringLiteral("Router 2"));
        clickSave();
        QTRY_VERIFY(!editor());
        const Profile p = *stored(id);
        QCOMPARE(p.name, QStringLiteral("Router 2"));
        QCOMPARE(p.serverId, std::optional<QString>(serverId));
        QCOMPARE(p.serverEngine, std::optional<ServerEngine>(ServerEngine::Router));
        QCOMPARE(p.sortOrder, qint64(3));
        QCOMPARE(p.defaultModel, std::optional<QString>(QStringLiteral("Router-model")));
        QVERIFY(!secretToolLookup(SecretStore::profileKeyName(id)));
        // Editing never changes the active profile.
        QCOMPARE(waitTask(m_db->getSetting(QStringLiteral("activeProfileId"))),
                 std::optional<QString>(QStringLiteral("someone-else")));
    }

    void cancelStoresNothing()
    {
        const QString id = addProfile(QStringLiteral("Box"));
        open(stored(id));
        field("name")->setText(QStringLiteral("Changed"));
        QTest::mouseClick(button("cancel"), Qt::LeftButton);
        QTRY_VERIFY(!editor());
        QCOMPARE(stored(id)->name, QStringLiteral("Box"));
    }

    // The two outcomes of a delete: if another connection exists, the chats move to it, otherwise
    // they are deleted with the last one. The question's text must announce the one that will
    // happen.
    void deleteHandsChatsToTheHeir_data()
    {
        QTest::addColumn<bool>("withHeir");
        QTest::newRow("one of two") << true;
        QTest::newRow("the only connection") << false;
    }

    void deleteHandsChatsToTheHeir()
    {
        QFETCH(bool, withHeir);
        const QString id = addProfile(QStringLiteral("Laptop"), std::nullopt, 0);
        const QString heir = withHeir ? addProfile(QStringLiteral("Studio"), std::nullopt, 1) : QString();
        const QString chat = addChat(id);
        // Gives the delete a key to remove, so the empty lookup at the end means something.
        waitTask(secretStoreProvider.read()->write(SecretStore::profileKeyName(id), QStringLiteral("sk-gone")));

        open(stored(id));
        // Cancelling the question keeps everything.
        QTest::mouseClick(button("delete"), Qt::LeftButton);
        // The question lies on top of the editor, so editor() is null while it is open. After
        // Cancel the editor has to be the top card again.
        QTRY_VERIFY(host()->topCard() && host()->topCard()->objectName() == QLatin1String("profileDeleteQuestion"));
        auto *question = host()->topCard();
        QCOMPARE(question->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Delete \"Laptop\"?"));
        const QString text = question->findChild<QLabel *>(QStringLiteral("text"))->text();
        if (withHeir)
            QCOMPARE(text, QStringLiteral("Its key is removed from the system keyring. Your chats are kept: the ones on "
                                          "this connection move to \"Studio\"."));
        else
            QCOMPARE(text, QStringLiteral("This is your only connection, so all your chats will be deleted with it, and "
                                          "its key removed from the system keyring."));
        if (withHeir)
            shoot(QStringLiteral("profile_delete_question_dark"));
        QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
        QTRY_VERIFY(editor());
        QVERIFY(stored(id));

        QTest::mouseClick(button("delete"), Qt::LeftButton);
        QTRY_VERIFY(host()->topCard() && host()->topCard()->objectName() == QLatin1String("profileDeleteQuestion"));
        QTest::mouseClick(host()->topCard()->findChild<QPushButton *>(QStringLiteral("confirm")), Qt::LeftButton);
        // Waits until no card at all is left. !editor() would already hold here, with the question
        // still on top.
        QTRY_COMPARE(host()->openCount(), 0);
        QVERIFY(!stored(id));
        QVERIFY(!secretToolLookup(SecretStore::profileKeyName(id)));
        const std::optional<Conversation> moved = waitTask(m_db->getConversation(chat));
        if (withHeir) {
            QVERIFY(moved);
            QCOMPARE(moved->profileId, heir);
            // A moved chat takes over the heir's default model too, "Studio-model" here, instead
            // of keeping a model that belonged to the deleted connection.
            QCOMPARE(moved->model, std::optional<QString>(QStringLiteral("Studio-model")));
        } else {
            QVERIFY(!moved);
        }
    }

    // A code below zero means that no tool is installed; otherwise it is the script's exit code.
    // An empty line means that the note must stay hidden, and reachable is not checked in those
    // rows.
    void tailnetNote_data()
    {
        QTest::addColumn<QByteArray>("tool");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("reachable");
        // Printed together with exit code 1, so the row also requires that the answer is read
        // although the command failed.
        const QByteArray needsLogin = R"({"BackendState":"NeedsLogin"})";
        QTest::newRow("device online") << kTailnet << 0 << QStringLiteral("https://mini.tail1234.ts.net:8443/v1")
                                       << QStringLiteral("mini is online on your tailnet.") << true;
        QTest::newRow("device by its IPv6 address")
            << kTailnet << 0 << QStringLiteral("http://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:8080")
            << QStringLiteral("mini is online on your tailnet.") << true;
        // This is the peer with the empty HostName, so the line names the device by the address
        // from the URL.
        QTest::newRow("device offline, no host name")
            << kTailnet << 0 << QStringLiteral("http://100.64.0.3:8080")
            << QStringLiteral("100.64.0.3 is on your tailnet but offline right now.") << false;
        QTest::newRow("tailnet address of no device")
            << kTailnet << 0 << QStringLiteral("http://100.64.0.9:8080")
            << QStringLiteral("No device called 100.64.0.9 on your tailnet. Check the name in the Tailscale menu.") << false;
        QTest::newRow("public name") << kTailnet << 0 << QStringLiteral("https://api.example.com") << QString() << false;
        QTest::newRow("localhost") << kTailnet << 0 << QStringLiteral("http://localhost:8080") << QString() << false;
        QTest::newRow("loopback address") << kTailnet << 0 << QStringLiteral("http://127.0.0.1:8080") << QString() << false;
        QTest::newRow("not signed in")
            << needsLogin << 1 << QStringLiteral("https://mini.tail1234.ts.net")
            << QStringLiteral("Tailscale is not connected on this computer (Tailscale is installed but not signed in).")
            << false;
        QTest::newRow("not installed") << QByteArray() << -1 << QStringLiteral("https://mini.tail1234.ts.net")
                                       << QStringLiteral("Tailscale is not installed on this computer, so this tailnet "
                                                         "address will not be reachable.")
                                       << false;
    }

    void tailnetNote()
    {
        QFETCH(QByteArray, tool);
        QFETCH(int, code);
        QFETCH(QString, url);
        QFETCH(QString, line);
        QFETCH(bool, reachable);
        if (code < 0)
            TailscaleStatus::setBinaryCandidates({m_bin->filePath(QStringLiteral("none/tailscale"))});
        else
            tailscaleAnswers(tool, code);
        open();
        setUrl(url);
        auto *note = editor()->findChild<TailnetNote *>();
        // Polling for a hidden note would succeed at once, before the status had any chance to
        // show it. So the status has to arrive and the pending events have to run before the check
        // counts.
        if (line.isEmpty()) {
            // The Tailscale status has come in and the note has heard of it.
            QVERIFY(QTest::qWaitFor([] { return !tailscaleStatusProvider.read().isLoading(); }, 10000));
            kv::test::drainEvents();
            QVERIFY(note->isHidden());
            return;
        }
        QTRY_COMPARE(note->text(), line);
        QVERIFY(note->isVisible());
        QCOMPARE(note->line()->reachable, reachable);
        const KvColors &c = KvColors::dark();
        // The colour follows reachability: muted for a device that is online, the danger colour
        // for each of the other lines.
        QCOMPARE(note->findChild<QLabel *>(QStringLiteral("tailnetText"))->palette().color(QPalette::WindowText),
                 reachable ? c.textMuted : c.danger);

        // Edits follow: a public host removes the line.
        setUrl(QStringLiteral("https://api.example.com"));
        QTRY_VERIFY(note->isHidden());
    }

    void screenshots_data()
    {
        QTest::addColumn<int>("brightness");
        QTest::newRow("dark") << int(Brightness::Dark);
        QTest::newRow("light") << int(Brightness::Light);
    }

    void screenshots()
    {
        QFETCH(int, brightness);
        // The light row is the last one of the last test, so in a full run the tests that compare
        // with KvColors::dark() are over before the theme changes.
        applyKvTheme(kvThemeData(static_cast<Brightness>(brightness)));
        const QString suffix = brightness == int(Brightness::Dark) ? QStringLiteral("dark") : QStringLiteral("light");
        FakeModelServer server(Persona::llamaCpp);
        const QString id = addProfile(QStringLiteral("Studio"));
        open(stored(id));
        // The tailnet name is there for the note in the first picture and no connection is tried
        // with it. The address changes to the fake server before the test runs.
        setUrl(QStringLiteral("http://mini.tail1234.ts.net:%1").arg(server.http().port()));
        chooseType(ServerType::auto_);
        QTRY_VERIFY(editor()->findChild<TailnetNote *>()->isVisible());
        shoot(QStringLiteral("profile_editor_edit_") + suffix);

        setUrl(server.baseUrl().toString());
        QVERIFY(!testConnection().isEmpty());
        shoot(QStringLiteral("profile_editor_tested_") + suffix);

        // Starts over with a new window instead of closing the card, which drops the unsaved
        // edits. host() always asks the current m_window, so open() lands in the new one, sized as
        // in init() to keep the pictures alike.
        m_window->close();
        m_window = std::make_unique<QMainWindow>();
        m_window->setCentralWidget(new QWidget);
        m_window->resize(900, 720);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        open();
        setUrl(QStringLiteral("http://127.0.0.1:9"));
        // The failed test comes before the save without a name, so the picture shows its result
        // and the field error together.
        QVERIFY(!testConnection().isEmpty());
        clickSave(); // no name
        QTRY_VERIFY(label("nameError")->isVisible());
        shoot(QStringLiteral("profile_editor_new_") + suffix);
    }
};

QTEST_MAIN(TestProfileEditor)
#include "tst_profile_editor_gui.moc"
