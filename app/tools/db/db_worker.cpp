/*
 * Runs a connection's blocking calls on one detached thread, which shares a State with its
 * DbWorker through a shared_ptr. post() queues a job under the lock and wakes the thread; the
 * thread takes the front item, moves its job from queued to running to done, and calls body, or
 * failed for a cancelled one. Destroying the DbWorker only raises the stopping flag, so the thread
 * may outlive it and still work through its queue.
 */
#include "tools/db/db_worker.h"

#include "tools/db/db_values.h"

#include <thread>

namespace kv {

struct DbWorker::State {
    struct Item {
        std::shared_ptr<DbJob> job;
        std::function<void()> body;
        std::function<void(std::exception_ptr)> failed;
    };
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> queue;
    bool stopping = false;
};

DbWorker::DbWorker() : m_state(std::make_shared<State>())
{
    std::thread([state = m_state] {
        for (;;) {
            State::Item item;
            {
                std::unique_lock lock(state->lock);
                state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
                // The wait ends with an empty queue only when stopping is set, so jobs queued
                // before stop() still run.
                if (state->queue.empty())
                    return;
                item = std::move(state->queue.front());
                state->queue.pop_front();
                if (item.job->cancelled) {
                    item.job->state = DbJob::State::done;
                    // Released first, so whatever the failure callback sets off can take the lock
                    // again.
                    lock.unlock();
                    item.failed(std::make_exception_ptr(
                        DbError(QStringLiteral("canceling statement due to user request"), DbError::Kind::cancelled)));
                    continue;
                }
                item.job->state = DbJob::State::running;
            }
            try {
                item.body();
            } catch (...) {
                // Jobs report their own failures; a stray one must not end the thread.
            }
            std::lock_guard lock(state->lock);
            item.job->state = DbJob::State::done;
        }
    }).detach();
}

DbWorker::~DbWorker()
{
    stop();
}

void DbWorker::post(std::shared_ptr<DbJob> job, std::function<void()> body, std::function<void(std::exception_ptr)> failed)
{
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->stopping) {
            job->state = DbJob::State::done;
            failed(std::make_exception_ptr(DbError(QStringLiteral("The connection is closed."), DbError::Kind::lost)));
            return;
        }
        m_state->queue.push_back({std::move(job), std::move(body), std::move(failed)});
    }
    m_state->wake.notify_one();
}

bool DbWorker::dropQueued(const std::shared_ptr<DbJob> &job)
{
    std::lock_guard lock(m_state->lock);
    // Set in any state, but it only matters until the thread takes the item.
    job->cancelled = true;
    return job->state == DbJob::State::queued;
}

bool DbWorker::isRunning(const std::shared_ptr<DbJob> &job) const
{
    std::lock_guard lock(m_state->lock);
    return job->state == DbJob::State::running;
}

void DbWorker::finish(std::function<void()> last)
{
    // Must come before stop(), since post() refuses jobs once stopping is set.
    post(DbJob::create(), std::move(last), [](std::exception_ptr) {});
    stop();
}

void DbWorker::stop()
{
    {
        std::lock_guard lock(m_state->lock);
        m_state->stopping = true;
    }
    m_state->wake.notify_one();
}

} // namespace kv
