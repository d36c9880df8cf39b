#include "drain_events.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTimer>

namespace kv::test {

void drainEvents()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    // Two quiet passes in a row: an event handled in the first may post one for the second.
    // Bounded, so a zero-interval timer that re-arms forever cannot hang a test.
    for (int quiet = 0, pass = 0; quiet < 2 && pass < 10000; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
        quiet = handled ? 0 : quiet + 1;
    }
}

void passTimersDueWithin(std::chrono::milliseconds span)
{
    QTimer marker;
    marker.setSingleShot(true);
    marker.setTimerType(Qt::PreciseTimer);
    QSignalSpy fired(&marker, &QTimer::timeout);
    // Coarse timers may fire up to 5 % late.
    marker.start(span + span / 10 + std::chrono::milliseconds(1));
    (void)fired.wait(int(span.count()) * 2 + 5000);
    drainEvents();
}

} // namespace kv::test
