/*
 * Checks a wait that can be stopped: it yields true when its time runs out and false when its
 * token is cancelled, whether before or during the wait. A null token is accepted and counts as no
 * stop.
 */
#include "engine/request/stop_signal.h"

#include "support/wait_task.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::waitTask;

class TestStopSignal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runsOutWithoutStop()
    {
        QVERIFY(waitTask(waitUnlessStopped(std::chrono::milliseconds(20), CancellationToken::create())));
        QVERIFY(waitTask(waitUnlessStopped(std::chrono::milliseconds(20), nullptr)));
    }

    void stopCutsTheWaitShort()
    {
        auto token = CancellationToken::create();
        // The timer fires from the event loop, so the wait must leave that loop running to be cut
        // short.
        QTimer::singleShot(50, [token] { token->cancel(); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!waitTask(waitUnlessStopped(std::chrono::minutes(5), token)));
        QVERIFY(clock.elapsed() < 60000); // ended by the stop, not the five minutes

        // A token stopped before the wait ends it at once.
        QVERIFY(!waitTask(waitUnlessStopped(std::chrono::minutes(5), token)));
    }
};

QTEST_GUILESS_MAIN(TestStopSignal)
#include "tst_stop_signal.moc"
