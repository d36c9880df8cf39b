#pragma once
#include "data/app_database.h"

#include <QSemaphore>
#include <QTest>

#include <memory>

namespace kv::test {

// Holds the store's worker until released (or destroyed): every job issued meanwhile waits behind
// it, so a test can act while a write is surely still running.
class HeldStore {
public:
    explicit HeldStore(AppDatabase &db)
    {
        (void)db.run([started = m_started, gate = m_gate](DbContext &) {
            started->release();
            gate->acquire();
        });
        m_holding = QTest::qWaitFor([this] { return m_started->tryAcquire(); }, 10000);
    }
    ~HeldStore() { release(); }
    HeldStore(const HeldStore &) = delete;
    HeldStore &operator=(const HeldStore &) = delete;

    // True once the worker is held.
    [[nodiscard]] bool holding() const { return m_holding; }
    void release()
    {
        if (!m_released)
            m_gate->release();
        m_released = true;
    }

private:
    std::shared_ptr<QSemaphore> m_started = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_holding = false;
    bool m_released = false;
};

} // namespace kv::test
