// Saving, reading and deleting connection profiles over a real store and the session keyring, without widgets.
#include "core/platform/secret_store.h"
#include "core/providers/await_provider.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "features/profiles/profile_service.h"
#include "keyring_lookup.h"
#include "new_id.h"
#include "profile_rows.h"
#include "test_env.h"
#include "wait_task.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Stands in for a finished connection test: the given type, and one ModelInfo per id with its
// optional fields left empty. An empty list gives a result with a type but no models.
ProbeResult probed(ServerType type, QStringList models)
{
    ProbeResult result;
    result.type = type;
    for (const QString &id : models)
        result.models.append(ModelInfo{id, std::nullopt, std::nullopt, {}});
    return result;
}

} // namespace

// Each test gets its own data directory, provider scope and store from init(), so profile rows
// never carry over from one test to the next. The keyring lies outside that directory, which is
// why the key checks go by names built from a profile's id.
class TestProfileService : public QObject {
    Q_OBJECT
private:
    // Replaced in init() rather than released in cleanup(), so the directory outlives the store
    // and scope of the test that used it.
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<ProviderScope> m_scope;
    std::shared_ptr<AppDatabase> m_db;

    // Queries the table directly instead of going through a provider, so it shows what was stored
    // and not what a provider still holds. Rows with equal sort_order come in order of creation.
    QList<Profile> allProfiles()
    {
        return waitTask(m_db->run([](DbContext &ctx) {
            return ctx.select<Profile>(QStringLiteral("SELECT * FROM profiles ORDER BY sort_order, created_at"));
        }));
    }

    // Goes through the provider, unlike allProfiles(), so a save that changed the active profile
    // without the provider noticing would fail here.
    std::optional<QString> activeId() { return waitTask(awaitProvider(activeProfileIdProvider)); }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        // The directory and the variable come first: the store must not be opened through
        // databaseProvider until XDG_DATA_HOME points to this test's own directory.
        m_data = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", m_data->path().toLocal8Bit());
        m_scope = std::make_unique<ProviderScope>();
        m_db = databaseProvider.read();
    }

    void cleanup()
    {
        // The test's share of the store goes before the scope that provided it, so nothing here
        // holds the database once the scope has ended.
        m_db.reset();
        m_scope.reset();
    }

    void newProfileIsStoredWithItsKeyAndBecomesActive()
    {
        // With one profile already active, the last check proves that the save moves the active
        // id, not merely that it fills an empty one.
        const QString other = addProfile(*m_db, QStringLiteral("Other"), QStringLiteral("http://127.0.0.1:9"),
                                         QStringLiteral("auto"));
        QCOMPARE(activeId(), std::optional(other));
        // No profile is set on the draft, which makes this a creation. The id is chosen inside
        // save(), so the row has to be found by its name afterwards.
        ProfileDraft draft;
        draft.name = QStringLiteral("Studio");
        draft.baseUrl = QStringLiteral("http://127.0.0.1:8080");
        draft.apiKey = QStringLiteral("sk-new");
        draft.lastResult = probed(ServerType::ollama, {QStringLiteral("only-model")});
        // save() reports success as an empty optional; a failure would carry its text.
        QCOMPARE(waitTask(ProfileService::save(draft)), std::nullopt);

        const QList<Profile> all = allProfiles();
        const auto created =
            std::find_if(all.begin(), all.end(), [](const Profile &p) { return p.name == QStringLiteral("Studio"); });
        QVERIFY(created != all.end());
        QCOMPARE(created->baseUrl, QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(created->detectedType, std::optional<QString>(QStringLiteral("ollama")));
        // The probe found exactly one model, so it becomes the default without being chosen in the
        // draft.
        QCOMPARE(created->defaultModel, std::optional<QString>(QStringLiteral("only-model")));
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(created->id)),
                 std::optional<QString>(QStringLiteral("sk-new")));
        QCOMPARE(activeId(), std::optional(created->id));
    }

    // Whatever read the profile's connection before the save reads it again after it.
    void editReplacesTheKeyEverywhereAndKeepsTheActiveProfile()
    {
        // The profile edited below is deliberately not the active one: if saving an edit activated
        // it, the last check would see "Box 2" instead of this id.
        const QString active = addProfile(*m_db, QStringLiteral("Active"), QStringLiteral("http://127.0.0.1:9"),
                                          QStringLiteral("auto"));
        const QString id = addProfile(*m_db, QStringLiteral("Box"), QStringLiteral("http://127.0.0.1:9"),
                                      QStringLiteral("auto"), 1);
        waitTask(secretStoreProvider.read()->write(SecretStore::profileKeyName(id), QStringLiteral("sk-old")));
        // This read matters: it makes the provider hold "sk-old" before the save. Without it, the
        // read after the save would be the first one and could not reveal a stale key.
        QCOMPARE(waitTask(awaitProvider(apiKeyProvider(id))), std::optional<QString>(QStringLiteral("sk-old")));

        ProfileDraft draft;
        // Carrying the stored row makes the save an edit of that id. The sort order comes from
        // this row too, so it is still 1 afterwards although the draft never mentions it.
        draft.profile = storedProfile(*m_db, id);
        draft.name = QStringLiteral("Box 2");
        draft.baseUrl = QStringLiteral("http://127.0.0.1:10");
        draft.apiKey = QStringLiteral("sk-replaced");
        QCOMPARE(waitTask(ProfileService::save(draft)), std::nullopt);

        QCOMPARE(waitTask(awaitProvider(apiKeyProvider(id))), std::optional<QString>(QStringLiteral("sk-replaced")));
        QCOMPARE(waitTask(ProfileService::readKey(id)), std::optional<QString>(QStringLiteral("sk-replaced")));
        QCOMPARE(storedProfile(*m_db, id)->name, QStringLiteral("Box 2"));
        QCOMPARE(storedProfile(*m_db, id)->sortOrder, qint64(1));
        QCOMPARE(activeId(), std::optional(active));
    }

    void refusedSaveSaysWhyAndWritesNoKey()
    {
        // Makes every insert into profiles fail with a chosen text, so a full disk can be
        // imitated. The trigger lives in this test's own database and does not reach the others.
        waitTask(m_db->run([](DbContext &ctx) {
            ctx.execute(QStringLiteral("CREATE TRIGGER refuse_profiles BEFORE INSERT ON profiles "
                                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        }));
        const QStringList before = secretToolItems();
        ProfileDraft draft;
        draft.name = QStringLiteral("Box");
        draft.baseUrl = QStringLiteral("http://127.0.0.1:9");
        draft.apiKey = QStringLiteral("sk-never");
        const std::optional<QString> failure = waitTask(ProfileService::save(draft));
        QVERIFY(failure);
        // Only part of the text is checked, which leaves save() free to add words around the
        // database's message.
        QVERIFY2(failure->contains(QStringLiteral("database or disk is full")), qPrintable(*failure));
        QVERIFY(allProfiles().isEmpty());
        // Other tests share the keyring: only a new item holding this key would be the save's.
        for (const QString &item : secretToolItems())
            if (!before.contains(item))
                QVERIFY2(secretToolLookup(item) != std::optional<QString>(QStringLiteral("sk-never")), qPrintable(item));
    }

    // The test's probe is of type ostrel, so the three sources stay distinguishable. With llamaCpp
    // chosen, ollama stored and ostrel probed, llamaCpp is kept; with auto chosen, ostrel replaces
    // ollama; with auto and no probe, ollama stays.
    void detectedTypeAndDefaultModel_data()
    {
        QTest::addColumn<ServerType>("chosen");
        QTest::addColumn<std::optional<QString>>("storedDetected");
        QTest::addColumn<QStringList>("probedModels"); // none probed when empty
        QTest::addColumn<std::optional<QString>>("detected");
        QTest::addColumn<std::optional<QString>>("defaultModel");
        // QTest checks each value's type against its column at run time, so an empty cell needs a
        // typed optional; a bare std::nullopt would not match.
        const std::optional<QString> none;
        const auto key = [](const char *k) { return std::optional<QString>(QLatin1String(k)); };
        QTest::newRow("chosen type wins") << ServerType::llamaCpp << key("ollama") << QStringList{QStringLiteral("m")}
                                          << key("llamaCpp") << key("m");
        QTest::newRow("auto takes the test's type") << ServerType::auto_ << key("ollama") << QStringList{QStringLiteral("m")}
                                                    << key("ostrel") << key("m");
        QTest::newRow("auto without a test keeps the stored type") << ServerType::auto_ << key("ollama") << QStringList{}
                                                                   << key("ollama") << none;
        QTest::newRow("auto with nothing known stays open") << ServerType::auto_ << none << QStringList{} << none << none;
        QTest::newRow("several models choose none") << ServerType::openAi << none
                                                    << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                                    << key("openAi") << none;
    }

    void detectedTypeAndDefaultModel()
    {
        QFETCH(ServerType, chosen);
        QFETCH(std::optional<QString>, storedDetected);
        QFETCH(QStringList, probedModels);
        QFETCH(std::optional<QString>, detected);
        QFETCH(std::optional<QString>, defaultModel);
        // A fixed moment in the past, so a creation time overwritten with now would be noticed.
        const QDateTime created(QDate(2024, 1, 2), QTime(3, 4));
        Profile profile{};
        profile.id = QStringLiteral("p");
        profile.detectedType = storedDetected;
        profile.sortOrder = 4;
        profile.createdAt = created;
        ProfileDraft draft;
        draft.profile = profile;
        draft.serverType = chosen;
        if (!probedModels.isEmpty())
            draft.lastResult = probed(ServerType::ostrel, probedModels);
        const QDateTime now = QDateTime::currentDateTime();
        const ProfilePatch row = ProfileService::rowFor(draft, QStringLiteral("p"), now);
        // The choice and the finding are stored apart: the row keeps auto as its server type even
        // when the detected type is filled in, so a later test can still change the latter.
        QCOMPARE(row.serverType.value(), serverTypeKey(chosen));
        QCOMPARE(row.detectedType.value(), detected);
        QCOMPARE(row.defaultModel.value(), defaultModel);
        QCOMPARE(row.sortOrder.value(), qint64(4));
        QCOMPARE(row.createdAt.value(), created);
        QCOMPARE(row.updatedAt.value(), now);
    }

    void removeHandsChatsToTheHeirAndDropsTheKey()
    {
        // The chat belongs to this profile and the key is stored under its id, so removal has
        // something to hand over and something to delete.
        const QString id = addProfile(*m_db, QStringLiteral("Laptop"), QStringLiteral("http://127.0.0.1:9"),
                                      QStringLiteral("auto"));
        const QString heir = addProfile(*m_db, QStringLiteral("Studio"), QStringLiteral("http://127.0.0.1:9"),
                                        QStringLiteral("auto"), 1);
        const QString chat = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(m_db->insertConversation(ConversationPatch::insert(chat, id, now, now)));
        waitTask(secretStoreProvider.read()->write(SecretStore::profileKeyName(id), QStringLiteral("sk-gone")));

        // heirOf() only looks and changes nothing. remove() is given just the id, yet the chat
        // ends up with this same heir.
        const ProfileHeir found = waitTask(ProfileService::heirOf(id));
        QCOMPARE(found.failure, std::nullopt);
        QVERIFY(found.heir);
        QCOMPARE(found.heir->id, heir);
        QCOMPARE(waitTask(ProfileService::remove(id)), std::nullopt);
        QCOMPARE(storedProfile(*m_db, id), std::nullopt);
        QCOMPARE(secretToolLookup(SecretStore::profileKeyName(id)), std::nullopt);
        QCOMPARE(waitTask(m_db->getConversation(chat))->profileId, heir);
        // The heir is now the last profile left, so nobody could take over its chats, and that is
        // an empty heir.
        QCOMPARE(waitTask(ProfileService::heirOf(heir)).heir, std::nullopt);
    }

    // Asking for an unknown id is an ordinary empty answer from both find() and readKey().
    void missingRowsAndKeysAreNone()
    {
        QCOMPARE(waitTask(ProfileService::find(QStringLiteral("no-such-profile"))), std::nullopt);
        QCOMPARE(waitTask(ProfileService::readKey(QStringLiteral("no-such-profile"))), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestProfileService)
#include "tst_profile_service.moc"
