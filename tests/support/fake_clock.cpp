/*
 * Reads the time from one shared millisecond count.
 */
#include "fake_clock.h"

namespace kv::test {

FakeClock::FakeClock(QDateTime start) : m_ms(std::make_shared<qint64>(start.toMSecsSinceEpoch())) {}

QDateTime FakeClock::now() const
{
    return QDateTime::fromMSecsSinceEpoch(*m_ms, Qt::UTC);
}

std::function<QDateTime()> FakeClock::asFunction() const
{
    // The lambda holds a share of the count instead of this, so it stays usable after the clock is
    // gone.
    auto ms = m_ms;
    return [ms] { return QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC); };
}

std::function<qint64()> FakeClock::msecsFunction() const
{
    auto ms = m_ms;
    return [ms] { return *ms; };
}

} // namespace kv::test
