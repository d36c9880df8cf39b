#pragma once
#include "data/app_database.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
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

// Takes every thread of a pool until released (or destroyed): work handed to it meanwhile waits.
class HeldPool {
public:
    explicit HeldPool(QThreadPool *pool)
        : m_pool(pool)
        , m_lanes(pool->maxThreadCount())
    {
        for (int i = 0; i < m_lanes; ++i)
            (void)QtConcurrent::run(pool, [gate = m_gate] { gate->acquire(); });
        m_holding = QTest::qWaitFor([this] { return m_pool->activeThreadCount() == m_lanes; }, 10000);
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool &) = delete;
    HeldPool &operator=(const HeldPool &) = delete;

    [[nodiscard]] bool holding() const { return m_holding; }
    void release()
    {
        if (!m_released)
            m_gate->release(m_lanes);
        m_released = true;
    }

private:
    QThreadPool *m_pool;
    int m_lanes;
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_holding = false;
    bool m_released = false;
};

} // namespace kv::test
