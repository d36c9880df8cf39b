#pragma once
#include <QTimer>

#include <coroutine>
#include <memory>

namespace kv {

// A one-shot event one coroutine can wait for. Shared (std::shared_ptr) between the waiter and
// whoever sets it, so either side may go away first. The waiter is resumed from the event loop,
// never from inside the code that sets the latch (often a signal that is still being emitted).
class CompletionLatch {
public:
    [[nodiscard]] static std::shared_ptr<CompletionLatch> create() { return std::make_shared<CompletionLatch>(); }

    [[nodiscard]] bool isSet() const { return m_set; }

    void set()
    {
        if (m_set)
            return;
        m_set = true;
        if (auto waiter = std::exchange(m_waiter, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }

    struct Awaiter {
        CompletionLatch *latch;
        bool await_ready() const noexcept { return latch->m_set; }
        void await_suspend(std::coroutine_handle<> h) noexcept { latch->m_waiter = h; }
        void await_resume() const noexcept {}
    };

    // One waiter at a time; the caller keeps the latch alive while it waits.
    [[nodiscard]] Awaiter wait() { return Awaiter{this}; }

private:
    bool m_set = false;
    std::coroutine_handle<> m_waiter;
};

} // namespace kv
