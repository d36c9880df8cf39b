/*
 * Watches timer events through an event filter on the application object, which sees them before
 * their receivers do. Timers are held as QPointer, which turns null when the timer is destroyed,
 * so allGone() needs no signal from them.
 */
#include "timer_watch.h"

#include <QCoreApplication>
#include <QEvent>

namespace kv::test {

TimerWatch::TimerWatch(std::chrono::milliseconds interval) : m_interval(int(interval.count()))
{
    QCoreApplication::instance()->installEventFilter(this);
}

TimerWatch::~TimerWatch()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool TimerWatch::allGone() const
{
    if (m_seen.isEmpty())
        return false;
    for (const QPointer<QTimer> &t : m_seen)
        if (t)
            return false;
    return true;
}

bool TimerWatch::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Timer) {
        auto *timer = qobject_cast<QTimer *>(watched);
        if (timer && !timer->isSingleShot() && timer->interval() == m_interval) {
            ++m_ticks;
            if (!m_seen.contains(timer))
                m_seen << QPointer<QTimer>(timer);
        }
    }
    // False passes the event on, so the timer still fires.
    return false;
}

} // namespace kv::test
