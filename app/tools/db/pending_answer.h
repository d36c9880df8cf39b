#pragma once
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

namespace kv {

// The answer of a task that runs on its own, which a caller may stop waiting for and wait for
// again: waitFor() gives up after a limit without stopping the task. Event-loop thread only.
template <typename T>
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer<T>> {
public:
    [[nodiscard]] static std::shared_ptr<PendingAnswer> start(QCoro::Task<T> task)
    {
        auto pending = std::make_shared<PendingAnswer>();
        (void)drive(std::move(task), pending);
        return pending;
    }

    [[nodiscard]] bool done() const { return m_done; }
    [[nodiscard]] bool failed() const { return m_failure != nullptr; }
    // The value, or the task's failure rethrown. Only once done.
    [[nodiscard]] T take()
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
        return std::move(*m_value);
    }
    [[nodiscard]] std::exception_ptr failure() const { return m_failure; }

    struct Awaiter {
        std::shared_ptr<PendingAnswer> pending;
        std::chrono::milliseconds limit;
        bool await_ready() const noexcept { return pending->m_done; }
        void await_suspend(std::coroutine_handle<> h)
        {
            pending->m_waiter = h;
            const quint64 wait = ++pending->m_wait;
            std::weak_ptr<PendingAnswer> weak = pending;
            QTimer::singleShot(limit, QCoreApplication::instance(), [weak, wait] {
                const auto p = weak.lock();
                if (!p || p->m_wait != wait)
                    return;
                if (auto waiter = std::exchange(p->m_waiter, {}))
                    waiter.resume();
            });
        }
        // True when the task is done, false when the limit passed first.
        bool await_resume() const noexcept { return pending->m_done; }
    };

    [[nodiscard]] Awaiter waitFor(std::chrono::milliseconds limit) { return Awaiter{this->shared_from_this(), limit}; }

private:
    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<PendingAnswer> pending)
    {
        try {
            pending->m_value.emplace(co_await std::move(task));
        } catch (...) {
            pending->m_failure = std::current_exception();
        }
        pending->m_done = true;
        ++pending->m_wait; // a waiting timer no longer applies
        // Resumed from the event loop, not from inside the task's own completion.
        if (auto waiter = std::exchange(pending->m_waiter, {}))
            QTimer::singleShot(0, QCoreApplication::instance(), [waiter] { waiter.resume(); });
    }

    std::optional<T> m_value;
    std::exception_ptr m_failure;
    bool m_done = false;
    quint64 m_wait = 0;
    std::coroutine_handle<> m_waiter;
};

} // namespace kv
