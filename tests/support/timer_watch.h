#pragma once
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace kv::test {

// Sees every repeating QTimer of this thread with the given interval fire, whoever owns it: a
// test that cannot reach a component's timer still learns that its ticks happened (so what they
// would have done had its chance) and when the timer is gone. Give the component an interval no
// other timer in the test uses.
class TimerWatch : public QObject {
public:
    explicit TimerWatch(std::chrono::milliseconds interval);
    ~TimerWatch() override;

    [[nodiscard]] int ticks() const { return m_ticks; }
    // True once every timer seen firing has been destroyed (and at least one was seen).
    [[nodiscard]] bool allGone() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int m_interval;
    int m_ticks = 0;
    QList<QPointer<QTimer>> m_seen;
};

} // namespace kv::test
