#include "tools/web/host_gate.h"

#include "core/async/completion_latch.h"
#include "recorded_sleep.h"
#include "drain_events.h"

#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

constexpr int kWaitMs = 30000;

// One request through the gate: its action starts, notes the fake time and waits to be let go.
struct Request {
    std::shared_ptr<RecordedSleeps> sleeps;
    std::shared_ptr<CompletionLatch> finish = CompletionLatch::create();
    bool fail = false;
    std::optional<qint64> startedAt;
    std::optional<qint64> finishedAt;
    bool ended = false;
    std::optional<int> value;
    QString failure;
};

QCoro::Task<int> act(std::shared_ptr<Request> r)
{
    r->startedAt = r->sleeps->clock.msecsSinceEpoch();
    co_await r->finish->wait();
    r->finishedAt = r->sleeps->clock.msecsSinceEpoch();
    if (r->fail)
        throw std::runtime_error("connection reset");
    co_return 7;
}

QCoro::Task<> drive(std::shared_ptr<HostGate> gate, QString host, std::shared_ptr<Request> r, CancellationTokenPtr token)
{
    const std::function<QCoro::Task<int>()> action = [r] { return act(r); };
    try {
        r->value = co_await gate->run<int>(host, action, token);
    } catch (const HostGateCancelled &) {
        r->failure = QStringLiteral("cancelled");
    } catch (const std::exception &e) {
        r->failure = QString::fromUtf8(e.what());
    }
    r->ended = true;
}

struct Rig {
    std::shared_ptr<RecordedSleeps> sleeps = RecordedSleeps::create();
    std::shared_ptr<HostGate> gate = std::make_shared<HostGate>(sleepFunction(sleeps), sleeps->clock.msecsFunction());

    std::shared_ptr<Request> start(const QString &host, CancellationTokenPtr token = {})
    {
        auto r = std::make_shared<Request>();
        r->sleeps = sleeps;
        auto running = drive(gate, host, r, std::move(token));
        return r;
    }
};

} // namespace

class TestHostGate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Same host: one after another, the second a full second after the first finished, a failure
    // included; another host is not held up by either.
    void sameHostWaitsAfterTheFirstFinished()
    {
        Rig rig;
        auto first = rig.start(QStringLiteral("site.test"));
        auto second = rig.start(QStringLiteral("site.test"));
        auto other = rig.start(QStringLiteral("other.test"));
        QTRY_VERIFY_WITH_TIMEOUT(first->startedAt && other->startedAt, kWaitMs);
        QCOMPARE(*other->startedAt, *first->startedAt);
        QVERIFY(!second->startedAt);

        rig.sleeps->clock.advance(std::chrono::milliseconds(2500)); // a slow first request
        first->fail = true;
        first->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(first->ended && second->startedAt, kWaitMs);
        QCOMPARE(first->failure, QStringLiteral("connection reset")); // handed on unchanged
        QCOMPARE(*second->startedAt - *first->finishedAt, 1000);
        QCOMPARE(rig.sleeps->waits, QList<qint64>{1000});

        second->finish->set();
        other->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(second->ended && other->ended, kWaitMs);
        QCOMPARE(second->value, std::optional<int>(7));
        QCOMPARE(rig.sleeps->waits, QList<qint64>{1000}); // the other host never waited
    }

    // The gap counts from the end of the previous request: only what is left of the second is waited.
    void gapCountsFromTheLastFinish_data()
    {
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::newRow("400 ms later") << 400 << QList<qint64>{600};
        QTest::newRow("a second later") << 1000 << QList<qint64>{};
        QTest::newRow("much later") << 60000 << QList<qint64>{};
    }
    void gapCountsFromTheLastFinish()
    {
        QFETCH(int, idleMs);
        QFETCH(QList<qint64>, waits);
        Rig rig;
        auto first = rig.start(QStringLiteral("site.test"));
        first->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(first->ended, kWaitMs);
        rig.sleeps->clock.advance(std::chrono::milliseconds(idleMs));
        auto second = rig.start(QStringLiteral("site.test"));
        QTRY_VERIFY_WITH_TIMEOUT(second->startedAt, kWaitMs);
        QCOMPARE(rig.sleeps->waits, waits);
        QVERIFY(*second->startedAt - *first->finishedAt >= 1000);
        second->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(second->ended, kWaitMs);
    }

    // A cancelled caller leaves the queue at once; the one behind it keeps its place.
    void cancelledWaiterLeavesTheQueue()
    {
        Rig rig;
        auto first = rig.start(QStringLiteral("site.test"));
        auto token = CancellationToken::create();
        auto cancelled = rig.start(QStringLiteral("site.test"), token);
        auto third = rig.start(QStringLiteral("site.test"));
        QTRY_VERIFY_WITH_TIMEOUT(first->startedAt, kWaitMs);

        token->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(cancelled->ended, kWaitMs);
        QCOMPARE(cancelled->failure, QStringLiteral("cancelled"));
        QVERIFY(!cancelled->startedAt);
        QVERIFY(!third->startedAt); // still behind the first

        first->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(third->startedAt, kWaitMs);
        QCOMPARE(*third->startedAt - *first->finishedAt, 1000);
        third->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(third->ended, kWaitMs);
        QVERIFY(!cancelled->startedAt);
    }

    // The token also ends a wait in the gap (and a Retry-After pause), and the host is free again after.
    void cancelEndsTheGapWait()
    {
        auto clock = std::make_shared<FakeClock>();
        auto never = CompletionLatch::create();
        const HostGate::Sleep sleepForever = [never](std::chrono::milliseconds) -> QCoro::Task<> {
            return [](std::shared_ptr<CompletionLatch> latch) -> QCoro::Task<> { co_await latch->wait(); }(never);
        };
        auto gate = std::make_shared<HostGate>(sleepForever, clock->msecsFunction());
        auto sleeps = RecordedSleeps::create();
        sleeps->clock = *clock;

        auto first = std::make_shared<Request>();
        first->sleeps = sleeps;
        auto running = drive(gate, QStringLiteral("site.test"), first, {});
        first->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(first->ended, kWaitMs);

        auto token = CancellationToken::create();
        auto second = std::make_shared<Request>();
        second->sleeps = sleeps;
        auto waiting = drive(gate, QStringLiteral("site.test"), second, token);
        drainEvents(); // the gap's sleep never ends by itself: only the token can end the wait
        QVERIFY(!second->ended);
        token->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(second->ended, kWaitMs);
        QCOMPARE(second->failure, QStringLiteral("cancelled"));
        QVERIFY(!second->startedAt);

        // Nobody holds the host: a request after the gap runs at once.
        clock->advance(std::chrono::seconds(2));
        auto third = std::make_shared<Request>();
        third->sleeps = sleeps;
        auto later = drive(gate, QStringLiteral("site.test"), third, {});
        QTRY_VERIFY_WITH_TIMEOUT(third->startedAt, kWaitMs);
        third->finish->set();
        QTRY_VERIFY_WITH_TIMEOUT(third->ended, kWaitMs);
    }
};

QTEST_GUILESS_MAIN(TestHostGate)
#include "tst_host_gate.moc"
