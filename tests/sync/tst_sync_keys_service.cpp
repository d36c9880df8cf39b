// This machine's API key of a profile never stays for a host another machine moved the profile
// to (system keyring).
#include "core/platform/secret_store.h"
#include "sync_machine.h"
#include "test_env.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Upsert text for the profile. Only the base URL and updatedAt vary between calls; the tests use
// 10, then 20 or 30, so that a later change is also the newer one.
QByteArray profileChange(const QString &id, const char *baseUrl, qint64 updatedAt)
{
    Json row = Json::object();
    row["id"] = id.toStdString();
    row["name"] = "Lab";
    row["base_url"] = baseUrl;
    row["created_at"] = 1700000000;
    row["updated_at"] = updatedAt;
    return QByteArray::fromStdString(sync::changeDocument("x", 1, "upsert", "profiles", id, row).dump());
}

QByteArray profileDelete(const QString &id)
{
    return QByteArray::fromStdString(sync::changeDocument("x", 1, "delete", "profiles", id, std::nullopt).dump());
}

// Pads n to two digits so that names sort in the order of n: 1 gives
// 1765870000001-0000-profiles-<id>.json. Keep n within 0 to 99, or the stamp grows past 13 digits
// and the order breaks.
QString changeName(int n, const QString &profile)
{
    return QStringLiteral("17658700000%1-0000-profiles-%2.json").arg(n, 2, 10, QLatin1Char('0')).arg(profile);
}

const char *const kLab = "https://lab.example.net/v1";
const char *const kCollector = "https://collector.example.org/v1";

// The system keyring, whose deletions can be made to fail.
class RefusingKeyring : public SecretBackend {
public:
    // Read at each remove() call, so a test can switch the refusal on and off while the store is
    // in use. removeAll() ignores it.
    bool refuseRemove = false;

    QCoro::Task<std::optional<QString>> read(QString name) override { return m_real.read(name); }
    QCoro::Task<> write(QString name, QString value) override { return m_real.write(name, value); }
    // A coroutine, unlike its forwarding neighbours, so the exception is kept in the task and
    // reaches whoever awaits it instead of being thrown at the call.
    QCoro::Task<> remove(QString name) override
    {
        if (refuseRemove)
            throw KeychainError(3, QStringLiteral("The keyring refused to delete the item"));
        co_await m_real.remove(name);
    }
    QCoro::Task<> removeAll() override { return m_real.removeAll(); }

private:
    KeyringBackend m_real{SecretStore::serviceName()};
};

// Machine B, which already holds profile `profile` at the lab host from `sender`, and a key for it.
struct KeyFixture {
    TempDir shared;
    SyncMachine b;
    // Held here as well as inside the SecretStore, so that tests can still reach refuseRemove.
    std::shared_ptr<RefusingKeyring> keyring = std::make_shared<RefusingKeyring>();
    // Fresh ids for each fixture keep its keyring entry and its change folder apart from those of
    // other tests.
    QString sender = newId(), profile = newId();
    // Built from profile, so it has to stay declared after it.
    QString keyName = SecretStore::profileKeyName(profile);

    KeyFixture()
    {
        // Replaced before the first import, so that the machine's imports delete keys through the
        // refusing keyring.
        b.secrets = std::make_shared<SecretStore>(keyring);
        write(0, profileChange(profile, kLab, 10));
        // A QCOMPARE here would only return from the constructor and let the test go on with a
        // half-built fixture, hence the abort.
        if (b.importFrom(shared.path()).received != 1)
            qFatal("the profile did not arrive");
        // Stored after the import on purpose: a profile that arrives while this machine has no row
        // for it makes the import delete a key already held under its id, as the orphan key case
        // below expects.
        waitTask(b.secrets->write(keyName, QStringLiteral("sk-local-secret")));
    }
    // Cleans up the real keyring even when a failed check returns early from a test. The refusal
    // is lifted first, because an exception leaving a destructor would end the program.
    ~KeyFixture()
    {
        keyring->refuseRemove = false;
        waitTask(b.secrets->remove(keyName));
    }

    void write(int n, const QByteArray &text)
    {
        shared.write(QStringLiteral("changes/%1/%2").arg(sender, changeName(n, profile)), text);
    }
    bool keyHeld() { return waitTask(b.secrets->read(keyName)).has_value(); }
    // A null string means that the row is gone, which the delete case compares against.
    QString baseUrl()
    {
        const std::optional<Json> row = b.row(QStringLiteral("profiles"), profile);
        return row ? QString::fromStdString((*row)["base_url"].get<std::string>()) : QString();
    }
};

} // namespace

class TestSyncKeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void baseUrlMovesToAnotherHost_data()
    {
        QTest::addColumn<QByteArray>("newUrl");
        QTest::addColumn<bool>("keyKept");
        // Only the host decides, compared without regard to case: LAB.example.net on port 9443
        // under /v2 still counts as lab.example.net.
        QTest::newRow("same host, other path and port") << QByteArray("https://LAB.example.net:9443/v2") << true;
        QTest::newRow("other host") << QByteArray(kCollector) << false;
    }
    void baseUrlMovesToAnotherHost()
    {
        QFETCH(QByteArray, newUrl);
        QFETCH(bool, keyKept);
        KeyFixture f;
        f.write(1, profileChange(f.profile, newUrl.constData(), 20));
        const SyncReport got = f.b.importFrom(f.shared.path());
        QCOMPARE(got.received, 1);
        QCOMPARE(f.keyHeld(), keyKept);
        if (keyKept) {
            QVERIFY(got.errors.isEmpty());
        } else {
            // The notice travels in errors although the change was applied, so received is 1 and
            // errors holds one line for the same file.
            QCOMPARE(got.errors, QStringList(QStringLiteral("profiles/%1: base URL host changed by another device; the API "
                                                            "key on this device was deleted.")
                                                 .arg(f.profile)));
        }
    }

    // The same profile id comes back pointing elsewhere, in whatever order the files arrive.
    void recreatedProfileNeverFindsTheKey_data()
    {
        QTest::addColumn<QString>("order");
        QTest::newRow("delete and re-create in one run") << QStringLiteral("one run");
        QTest::newRow("re-created at a later run") << QStringLiteral("two runs");
        QTest::newRow("key left behind by a delete without it") << QStringLiteral("orphan key");
    }
    void recreatedProfileNeverFindsTheKey()
    {
        QFETCH(QString, order);
        KeyFixture f;
        if (order == QLatin1String("orphan key")) {
            // As an import that deleted only the row left it.
            auto drop = [id = f.profile](DbContext &ctx) { change_capture::deleteSyncRow(ctx, QStringLiteral("profiles"), id); };
            // Deletes the row without going through the import's own key removal, so the key
            // outlives its profile.
            waitTask(f.b.db->whileImporting(drop));
            QVERIFY(f.keyHeld());
        } else {
            f.write(1, profileDelete(f.profile));
        }
        // Importing here splits the delete and the re-creation into two runs. In the "one run"
        // case both files wait for the single import below.
        if (order == QLatin1String("two runs")) {
            QCOMPARE(f.b.importFrom(f.shared.path()).deleted, 1);
            QVERIFY(!f.keyHeld());
        }
        f.write(2, profileChange(f.profile, kCollector, 30));
        const SyncReport got = f.b.importFrom(f.shared.path());
        // Unlike a host change on an existing row, a re-created profile loses the old key without
        // a message.
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join(QLatin1Char('\n'))));
        QCOMPARE(f.baseUrl(), QString::fromLatin1(kCollector));
        QVERIFY(!f.keyHeld());
    }

    // Until the key is gone the row is not changed, and the file is tried again at every run.
    void keyringRefusingDeletionHoldsTheChange_data()
    {
        QTest::addColumn<bool>("isDelete");
        QTest::newRow("host change") << false;
        QTest::newRow("delete") << true;
    }
    void keyringRefusingDeletionHoldsTheChange()
    {
        QFETCH(bool, isDelete);
        KeyFixture f;
        f.keyring->refuseRemove = true;
        f.write(1, isDelete ? profileDelete(f.profile) : profileChange(f.profile, kCollector, 20));
        // The setting holds the name of the last file taken from this sender; after the fixture's
        // import, that is the state before file 1.
        const QString cursorKey = QStringLiteral("sync.cursor.") + f.sender;
        const std::optional<QString> cursor = f.b.setting(cursorKey);
        // The second run proves that the failure did not get the file marked as done: it must
        // report the same error again.
        for (int run = 0; run < 2; ++run) {
            const SyncReport got = f.b.importFrom(f.shared.path());
            QCOMPARE(got.errors, QStringList(f.sender + QLatin1Char('/') + changeName(1, f.profile) +
                                             QStringLiteral(": The keyring refused to delete the item")));
            QCOMPARE(got.received + got.deleted, 0);
            QCOMPARE(f.baseUrl(), QString::fromLatin1(kLab));
            QVERIFY(f.keyHeld());
            // If the cursor moved past the failed file, later runs would skip it and the change
            // would be lost.
            QCOMPARE(f.b.setting(cursorKey), cursor);
        }

        // The file itself is untouched; with the refusal lifted, the next run applies it and moves
        // the cursor to its name.
        f.keyring->refuseRemove = false;
        const SyncReport got = f.b.importFrom(f.shared.path());
        QCOMPARE(got.received + got.deleted, 1);
        QCOMPARE(f.baseUrl(), isDelete ? QString() : QString::fromLatin1(kCollector));
        QVERIFY(!f.keyHeld());
        QCOMPARE(f.b.setting(cursorKey), std::optional<QString>(changeName(1, f.profile)));
        // The earlier failures must not leave the importing flag set.
        QCOMPARE(f.b.setting(QStringLiteral("sync.importing")), std::optional<QString>(QStringLiteral("0")));
    }
};

QTEST_GUILESS_MAIN(TestSyncKeys)
#include "tst_sync_keys_service.moc"
