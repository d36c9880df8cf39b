#include "core/platform/secret_service.h"
#include "core/platform/secret_store.h"
#include "new_id.h"
#include "service_required.h"
#include "wait_task.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace kv;
using kv::test::newId;

namespace {

// Stores an item from outside the process (secret-tool), with the keychain library's attributes.
void storeFromOutside(const QString &name, const QByteArray &value, const QString &type = QStringLiteral("plaintext"))
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("store"), QStringLiteral("--label=probe"), QStringLiteral("user"), name,
             QStringLiteral("server"), SecretStore::serviceName(), QStringLiteral("type"), type});
    QVERIFY(p.waitForStarted());
    p.write(value);
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
}

bool mapped(const char *library)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

} // namespace

class TestSecretServiceRead : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        KV_REQUIRE_SERVICE(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "keyring",
                           "needs a D-Bus session with a Secret Service (scripts/test-env.sh)");
    }

    // First, while nothing in this process has used the keychain library: reading a stored key and a
    // missing one through the keyring backend goes over the session bus alone, and leaves GLib's
    // D-Bus stack unloaded.
    void readsWithoutTheKeychainLibrary()
    {
        const QString name = SecretStore::profileKeyName(newId());
        storeFromOutside(name, "sk-outside");
        KeyringBackend backend(SecretStore::serviceName());
        QCOMPARE(test::waitTask(backend.read(name)), std::optional<QString>(QStringLiteral("sk-outside")));
        QCOMPARE(test::waitTask(backend.read(SecretStore::profileKeyName(newId()))), std::optional<QString>());
        QVERIFY(!mapped("libsecret-1"));
        QVERIFY(!mapped("libgio-2.0"));
    }

    // What the keychain library wrote comes back the same through the encrypted transfer, at every
    // length around the cipher's block and in any script.
    void readsWhatTheKeychainLibraryWrote_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("short") << QStringLiteral("sk");
        QTest::newRow("one block less one") << QStringLiteral("0123456789abcde");
        QTest::newRow("one block") << QStringLiteral("0123456789abcdef");
        QTest::newRow("unicode") << QStringLiteral("sk-ünïcødé-键-🔑");
        QTest::newRow("long") << QString(1000, QLatin1Char('x'));
    }
    void readsWhatTheKeychainLibraryWrote()
    {
        QFETCH(QString, value);
        const QString name = SecretStore::profileKeyName(newId());
        KeyringBackend backend(SecretStore::serviceName());
        test::waitTask(backend.write(name, value));
        const SecretServiceRead direct = test::waitTask(readSecretServiceItem(SecretStore::serviceName(), name));
        QVERIFY(direct.answered);
        QCOMPARE(direct.value, std::optional<QString>(value));
        test::waitTask(backend.remove(name));
        const SecretServiceRead gone = test::waitTask(readSecretServiceItem(SecretStore::serviceName(), name));
        QVERIFY(gone.answered);
        QCOMPARE(gone.value, std::optional<QString>());
    }

    // A read asked while a write or delete of the same key is under way answers after it, as the
    // keychain library's own reads did: a freshly paired server's token is read before its write ends.
    void aReadAfterAChangeSeesIt()
    {
        const QString name = SecretStore::profileKeyName(newId());
        KeyringBackend backend(SecretStore::serviceName());
        QCoro::Task<> writing = backend.write(name, QStringLiteral("sk-new"));
        QCOMPARE(test::waitTask(backend.read(name)), std::optional<QString>(QStringLiteral("sk-new")));
        test::waitTask(std::move(writing));

        QCoro::Task<> removing = backend.remove(name);
        QCOMPARE(test::waitTask(backend.read(name)), std::optional<QString>());
        test::waitTask(std::move(removing));
    }

    // Items this read does not understand are left to the keychain library, which still reads them.
    void leavesOtherItemsToTheLibrary()
    {
        const QString encoded = SecretStore::profileKeyName(newId());
        storeFromOutside(encoded, "c2stYmFzZTY0", QStringLiteral("base64"));
        QVERIFY(!test::waitTask(readSecretServiceItem(SecretStore::serviceName(), encoded)).answered);

        // Two items under one name.
        const QString twice = SecretStore::profileKeyName(newId());
        storeFromOutside(twice, "first");
        storeFromOutside(twice, "second", QStringLiteral("other"));
        QVERIFY(!test::waitTask(readSecretServiceItem(SecretStore::serviceName(), twice)).answered);

        KeyringBackend backend(SecretStore::serviceName());
        QCOMPARE(test::waitTask(backend.read(encoded)), std::optional<QString>(QStringLiteral("sk-base64")));
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceRead)
#include "tst_secret_service_read_service.moc"
