// A profile moved to another host by another machine loses this machine's API key (system keyring).
#include "core/secret_store.h"
#include "sync_machine.h"
#include "test_env.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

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

} // namespace

class TestSyncKeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void baseUrlMovesToAnotherHost_data()
    {
        QTest::addColumn<QByteArray>("newUrl");
        QTest::addColumn<bool>("keyKept");
        QTest::newRow("same host, other path and port") << QByteArray("https://LAB.example.net:9443/v2") << true;
        QTest::newRow("other host") << QByteArray("https://collector.example.org/v1") << false;
    }
    void baseUrlMovesToAnotherHost()
    {
        QFETCH(QByteArray, newUrl);
        QFETCH(bool, keyKept);
        TempDir shared;
        SyncMachine b;
        b.secrets = std::make_shared<SecretStore>();
        const QString sender = newUuid(), profile = newUuid();
        const QString keyName = SecretStore::profileKeyName(profile);
        shared.write(QStringLiteral("changes/%1/1765870000000-0000-profiles-%2.json").arg(sender, profile),
                     profileChange(profile, "https://lab.example.net/v1", 10));
        QCOMPARE(b.importFrom(shared.path()).received, 1);
        waitTask(b.secrets->write(keyName, QStringLiteral("sk-local-secret")));

        shared.write(QStringLiteral("changes/%1/1765870000001-0000-profiles-%2.json").arg(sender, profile),
                     profileChange(profile, newUrl.constData(), 20));
        const SyncReport got = b.importFrom(shared.path());
        QCOMPARE(got.received, 1);
        const std::optional<QString> key = waitTask(b.secrets->read(keyName));
        QCOMPARE(key.has_value(), keyKept);
        if (keyKept) {
            QVERIFY(got.errors.isEmpty());
        } else {
            QCOMPARE(got.errors, QStringList(QStringLiteral("profiles/%1: base URL host changed by another device; the API "
                                                            "key on this device was deleted.")
                                                 .arg(profile)));
        }
        waitTask(b.secrets->remove(keyName));
    }
};

QTEST_GUILESS_MAIN(TestSyncKeys)
#include "tst_sync_keys_service.moc"
