/*
 * Runs the providers for the profile list and the active profile against a database in a folder
 * made anew for each test. Rows go in through addProfile and leave through removeProfile, the
 * chosen id is set through setSetting or select, and the tests then read what the providers make
 * of it. Changes in the store reach the providers some time later, so reads after such a change
 * poll with the QTRY macros. Reads straight after a call check that the effect is immediate.
 */
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data_folder.h"
#include "profile_rows.h"

#include <QElapsedTimer>
#include <QTest>
#include "settled.h"

using namespace kv;
using namespace kv::test;

// Profiles and the active profile over a real store.
class TestProfileProviders : public QObject {
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the database handle goes before the folder even
    // without cleanup. Keep m_db declared after m_data.
    std::unique_ptr<DataFolder> m_data;
    std::shared_ptr<AppDatabase> m_db;

    // Reads the setting from the database and not through the provider, so a test can tell the
    // stored choice from the one in effect.
    std::optional<QString> storedActive()
    {
        return waitTask(m_db->getSetting(QStringLiteral("activeProfileId")));
    }

private Q_SLOTS:
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
    }

    void cleanup()
    {
        // Same order as above: this test's share of the database is let go before its folder.
        m_db.reset();
        m_data.reset();
    }

    void noProfiles()
    {
        const auto active = settled(activeProfileIdProvider);
        // Having no profile is a loaded answer, not a missing one: the provider holds data, and
        // that data is an empty optional. The check also guards the dereference below, because
        // QVERIFY leaves the function when it fails.
        QVERIFY(active.hasData());
        QCOMPARE(*active.valueOrNull(), std::optional<QString>());
        QCOMPARE(activeProfileProvider.read(), std::optional<Profile>());
    }

    void profilesInTheirOrder()
    {
        const QString url = QStringLiteral("http://127.0.0.1:9");
        // The rows go in with positions 2, 0, 1, so insertion order would give Third, First,
        // Second and fail the comparison.
        const QString third = addProfile(*m_db, QStringLiteral("Third"), url, QStringLiteral("openAi"), 2);
        const QString first = addProfile(*m_db, QStringLiteral("First"), url, QStringLiteral("openAi"), 0);
        const QString second = addProfile(*m_db, QStringLiteral("Second"), url, QStringLiteral("openAi"), 1);
        QStringList ids;
        for (const Profile &p : settled(profilesProvider).valueOr({}))
            ids << p.id;
        QCOMPARE(ids, (QStringList{first, second, third}));
    }

    void storedActiveIdOfADeletedProfile()
    {
        const QString url = QStringLiteral("http://127.0.0.1:9");
        const QString first = addProfile(*m_db, QStringLiteral("First"), url, QStringLiteral("openAi"), 0);
        const QString second = addProfile(*m_db, QStringLiteral("Second"), url, QStringLiteral("openAi"), 1);
        // A fresh id matches neither row, just as the id of a deleted profile would.
        const QString gone = newId();
        waitTask(m_db->setSetting(QStringLiteral("activeProfileId"), gone));

        QCOMPARE(settled(activeProfileIdProvider).valueOr({}), std::optional(first));
        QTRY_COMPARE(activeProfileProvider.read().value_or(Profile{}).id, first);
        // The stored choice stays as it was until another is chosen.
        QCOMPARE(storedActive(), std::optional(gone));

        // Choosing applies at once and is stored.
        auto chosen = activeProfileIdProvider.notifier().select(second);
        // Read before the returned task is waited for, so the new value must be in place as soon
        // as select returns. The store is checked after the wait.
        QCOMPARE(activeProfileIdProvider.read().valueOr({}), std::optional(second));
        waitTask(std::move(chosen));
        QCOMPARE(storedActive(), std::optional(second));
        QCOMPARE(activeProfileProvider.read().value_or(Profile{}).id, second);

        // When the chosen profile goes, the first one takes over.
        removeProfile(*m_db, second);
        QTRY_COMPARE(activeProfileIdProvider.read().valueOr({}), std::optional(first));
        QTRY_COMPARE(activeProfileProvider.read().value_or(Profile{}).id, first);

        // And with none left there is no active profile.
        removeProfile(*m_db, first);
        // hasData comes first because the dereference needs a value; the negation then tests the
        // inner optional for emptiness.
        QTRY_VERIFY(activeProfileIdProvider.read().hasData()
                    && !*activeProfileIdProvider.read().valueOrNull());
        QCOMPARE(activeProfileProvider.read(), std::optional<Profile>());
    }
};

QTEST_GUILESS_MAIN(TestProfileProviders)
#include "tst_profile_providers.moc"
