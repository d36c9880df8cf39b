// The gate that holds work until a moment of the run: order, one job per turn, dead contexts,
// and work queued once it is open.
#include "ui/release_gate.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <memory>

using namespace kv;

class TestReleaseGate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Held work waits for the release, runs in the order queued and skips a context that died.
    void heldWorkRunsInOrderAfterTheRelease()
    {
        ReleaseGate gate(true);
        QObject context;
        auto gone = std::make_unique<QObject>();
        QStringList ran;
        gate.whenReleased(&context, [&] { ran << QStringLiteral("a"); });
        gate.whenReleased(gone.get(), [&] { ran << QStringLiteral("gone"); });
        gate.whenReleased(&context, [&] { ran << QStringLiteral("b"); });
        gone.reset();
        QCoreApplication::processEvents();
        QVERIFY(ran.isEmpty());
        QVERIFY(!gate.isIdle());

        gate.release();
        gate.release();
        QVERIFY(ran.isEmpty()); // never inside the release itself
        QTRY_VERIFY(gate.isIdle());
        QCOMPARE(ran, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // Each job has a turn of its own: events posted by one are handled before the next runs.
    void eachJobHasATurnOfItsOwn()
    {
        ReleaseGate gate;
        QObject context;
        QStringList ran;
        gate.whenReleased(&context, [&] {
            ran << QStringLiteral("first");
            QMetaObject::invokeMethod(&context, [&] { ran << QStringLiteral("posted"); }, Qt::QueuedConnection);
        });
        gate.whenReleased(&context, [&] { ran << QStringLiteral("second"); });
        QVERIFY(ran.isEmpty()); // an open gate runs work on the next turn, not at once
        QTRY_VERIFY(gate.isIdle());
        QCOMPARE(ran, (QStringList{QStringLiteral("first"), QStringLiteral("posted"), QStringLiteral("second")}));
    }

    // Holding again (a new window) stops what has not run yet until the next release.
    void holdingAgainStopsTheRest()
    {
        ReleaseGate gate;
        QObject context;
        int ran = 0;
        gate.whenReleased(&context, [&] {
            ++ran;
            gate.hold();
        });
        gate.whenReleased(&context, [&] { ++ran; });
        QTRY_COMPARE(ran, 1);
        QCoreApplication::processEvents();
        QCOMPARE(ran, 1);
        gate.release();
        QTRY_COMPARE(ran, 2);
        QVERIFY(gate.isIdle());
    }
};

QTEST_GUILESS_MAIN(TestReleaseGate)
#include "tst_release_gate.moc"
