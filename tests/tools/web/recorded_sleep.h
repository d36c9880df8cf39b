#pragma once
#include "fake_clock.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>

namespace kv::test {

// A sleep that takes no real time: it notes the duration and moves the fake clock on by it.
struct RecordedSleeps {
    FakeClock clock;
    QList<qint64> waits; // milliseconds, in order

    [[nodiscard]] static std::shared_ptr<RecordedSleeps> create() { return std::make_shared<RecordedSleeps>(); }
};

inline QCoro::Task<> recordedSleep(std::shared_ptr<RecordedSleeps> sleeps, std::chrono::milliseconds duration)
{
    sleeps->waits << duration.count();
    sleeps->clock.advance(duration);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0)); // resume from the event loop, as a timer would
}

inline std::function<QCoro::Task<>(std::chrono::milliseconds)> sleepFunction(std::shared_ptr<RecordedSleeps> sleeps)
{
    return [sleeps](std::chrono::milliseconds duration) { return recordedSleep(sleeps, duration); };
}

} // namespace kv::test
