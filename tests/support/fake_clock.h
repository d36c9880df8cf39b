#pragma once
#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace kv::test {

// A clock that moves only when told. Code under test takes its time from a
// std::function (asFunction / msecsFunction), which follows later advances.
class FakeClock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2025, 1, 15), QTime(12, 0), Qt::UTC));

    [[nodiscard]] QDateTime now() const;
    [[nodiscard]] qint64 msecsSinceEpoch() const { return *m_ms; }
    [[nodiscard]] qint64 secsSinceEpoch() const { return *m_ms / 1000; }

    void advance(std::chrono::milliseconds by) { *m_ms += by.count(); }
    void set(const QDateTime &to) { *m_ms = to.toMSecsSinceEpoch(); }

    [[nodiscard]] std::function<QDateTime()> asFunction() const;
    [[nodiscard]] std::function<qint64()> msecsFunction() const;

private:
    std::shared_ptr<qint64> m_ms;
};

} // namespace kv::test
