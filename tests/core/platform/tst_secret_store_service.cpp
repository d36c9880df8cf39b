#include "core/platform/secret_store.h"
#include "keyring_lookup.h"
#include "new_id.h"
#include "service_required.h"
#include "test_env.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QCoro/QCoroSignal>
#include <QProcess>
#include <QTest>

using namespace kv;
using kv::test::secretToolLookup;
using kv::test::newId;
using namespace std::chrono_literals;

namespace {

// A keyring that holds its answer until the test releases it.
class HeldBackend : public QObject, public SecretBackend {
    Q_OBJECT
public:
    int reads = 0;
    QCoro::Task<std::optional<QString>> read(QString name) override
    {
        ++reads;
        // Each read waits here for the next emission of released. A signal emitted before a read
        // has got this far is not remembered, so the test must start the read first.
        co_await qCoro(this, &HeldBackend::released);
        co_return QStringLiteral("late");
    }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
    QCoro::Task<> removeAll() override { co_return; }

Q_SIGNALS:
    void released();
};

class FailingBackend : public SecretBackend {
public:
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        throw KeychainError(5, QStringLiteral("No keyring daemon"));
        // Never reached, but the co_return makes this function a coroutine. Without it the
        // exception would leave the call itself instead of being kept in the task and thrown when
        // that is awaited.
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
    QCoro::Task<> removeAll() override { co_return; }
};

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void itemNames()
    {
        QCOMPARE(SecretStore::profileKeyName(QStringLiteral("a1")), QStringLiteral("profile.a1.apiKey"));
        QCOMPARE(SecretStore::providerKeyName(QStringLiteral("brave")), QStringLiteral("search.brave.apiKey"));
        QCOMPARE(SecretStore::serverTokenName(QStringLiteral("s9")), QStringLiteral("server.s9.token"));
    }

    void roundTripThroughTheKeyring()
    {
        KV_REQUIRE_SERVICE(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "keyring",
                           "needs a D-Bus session with a Secret Service (scripts/test-env.sh)");
        SecretStore store;
        // Fresh ids keep the items apart from those of earlier runs, so the first read can expect
        // nothing.
        const QString first = SecretStore::profileKeyName(newId());
        const QString second = SecretStore::profileKeyName(newId());

        QCOMPARE(test::waitTask(store.read(first)), std::optional<QString>());
        test::waitTask(store.write(first, QStringLiteral("sk-first ünïcode")));
        test::waitTask(store.write(second, QStringLiteral("sk-second")));

        QCOMPARE(test::waitTask(store.read(first)), std::optional<QString>(QStringLiteral("sk-first ünïcode")));
        QCOMPARE(secretToolLookup(first), std::optional<QString>(QStringLiteral("sk-first ünïcode")));

        // Replacing keeps one item with the new value.
        test::waitTask(store.write(first, QStringLiteral("sk-replaced")));
        QCOMPARE(secretToolLookup(first), std::optional<QString>(QStringLiteral("sk-replaced")));

        // An empty value deletes, and leaves the other profile's key alone.
        test::waitTask(store.write(first, QString()));
        QCOMPARE(test::waitTask(store.read(first)), std::optional<QString>());
        QCOMPARE(secretToolLookup(first), std::optional<QString>());
        QCOMPARE(test::waitTask(store.read(second)), std::optional<QString>(QStringLiteral("sk-second")));

        // Deleting what is not there is no error.
        test::waitTask(store.write(first, QString()));
        test::waitTask(store.remove(second));
        QCOMPARE(secretToolLookup(second), std::optional<QString>());
    }

    void silentKeyringTimesOut()
    {
        // The test keeps its own share of the backend because it has to emit released after
        // handing the backend to the store.
        auto backend = std::make_shared<HeldBackend>();
        SecretStore store(backend, 150ms);
        QString caught;
        try {
            (void)test::waitTask(store.read(QStringLiteral("profile.x.apiKey")));
        } catch (const KeychainTimeout &e) {
            caught = QString::fromUtf8(e.what());
        }
        // The text is compared whole and does not follow the 150 ms given above.
        QCOMPARE(caught, QStringLiteral("Keychain did not answer in 20 s. The system keyring is probably locked and "
                                        "waiting for its password: unlock it."));

        // The late answer arrives after the caller gave up and disturbs nothing.
        Q_EMIT backend->released();
        test::drainEvents(); // its handling runs here and must leave the store usable

        // A later read that is answered in time still works.
        auto answer = store.read(QStringLiteral("profile.x.apiKey"));
        // The read is already waiting when the timer is set. 20 ms is well inside the limit of 150
        // ms, and waitTask lets the timer fire while it waits. With the backend as context, the
        // timer is dropped if the backend goes first.
        QTimer::singleShot(20, backend.get(), [b = backend.get()] { Q_EMIT b->released(); });
        QCOMPARE(test::waitTask(std::move(answer)), std::optional<QString>(QStringLiteral("late")));
        // One read timed out and one was answered; a higher count would mean that the store had
        // asked again by itself.
        QCOMPARE(backend->reads, 2);
    }

    void otherKeyringErrorsPassThrough()
    {
        SecretStore store(std::make_shared<FailingBackend>(), 1000ms);
        QVERIFY_THROWS_EXCEPTION(KeychainError, (void)test::waitTask(store.read(QStringLiteral("db.x.password"))));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store_service.moc"
