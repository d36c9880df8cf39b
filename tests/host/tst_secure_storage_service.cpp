/*
 * Takes one key through removal, writing, overwriting and removal again in the session's keyring,
 * reading it back after each change. Every storage call is waited for before the next, because
 * each check relies on the state left by the step before.
 */
#include "secure_storage_service.h"
#include "service_required.h"
#include "wait_task.h"

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

class TestSecureStorage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTripThroughTheKeyring()
    {
        KV_REQUIRE_SERVICE(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "keyring",
                           "needs a session bus with a Secret Service");
        host::SecureStorageService storage(nullptr, QStringLiteral("korvane-test"));
        const QString key = QStringLiteral("profile.p1.apiKey");
        // Accented letters, a euro sign and quotes show that the value survives encoding
        // unchanged.
        const QString secret = QStringLiteral("sk-\u00e9\u20ac \"quoted\"");

        // An entry may remain from an interrupted run, so it is removed before checking that a
        // missing key reads as nullopt.
        waitTask(storage.remove(key));
        QCOMPARE(waitTask(storage.read(key)), std::nullopt);
        waitTask(storage.write(key, secret));
        QCOMPARE(waitTask(storage.read(key)), std::optional<QString>(secret));

        // It is really in the keyring, where other tools find it.
        const QString secretTool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
        // This cross-check is skipped where the tool is not installed.
        if (!secretTool.isEmpty()) {
            QProcess lookup;
            lookup.start(secretTool, {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("korvane-test"),
                                      QStringLiteral("user"), key});
            QVERIFY(lookup.waitForFinished(10000));
            QCOMPARE(QString::fromUtf8(lookup.readAllStandardOutput()), secret);
        }

        waitTask(storage.write(key, QStringLiteral("second")));
        QCOMPARE(waitTask(storage.read(key)), std::optional<QString>(QStringLiteral("second")));
        waitTask(storage.remove(key));
        QCOMPARE(waitTask(storage.read(key)), std::nullopt);
        waitTask(storage.remove(key)); // a missing entry is not an error
    }
};

QTEST_GUILESS_MAIN(TestSecureStorage)
#include "tst_secure_storage_service.moc"
