#pragma once
#include "data/db_context.h"
#include "kv_export.h"

#include <QAbstractEventDispatcher>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QWaitCondition>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kv {

// The one thread that owns the store's connection. Jobs run one at a time in the order they were
// posted; the connection is opened (and migrated) by the first job, and again by the next job
// when opening failed.
class KV_APP_EXPORT DatabaseWorker : public QThread {
public:
    struct Job {
        std::function<void(DbContext &)> run;         // must not throw past itself
        std::function<void()> finish;                 // after the commit was reported
        std::function<void(std::exception_ptr)> fail; // the opening failed
    };
    using Opener = std::function<std::unique_ptr<SqliteConnection>()>;
    // Called on the worker after a job whose writes are committed.
    using Committed = std::function<void(const TouchSet &)>;

    // Called on the worker once no job has come for a second after the last one: work that
    // earlier writes left and that nothing waits for, a bounded piece at a time. Returns true when
    // more is left, to be done next unless a job has come.
    using Idle = std::function<bool(SqliteConnection &)>;

    DatabaseWorker(Opener opener, Committed committed, Idle idle = {});
    ~DatabaseWorker() override; // runs every queued job, closes the connection

    void post(Job job);

protected:
    void run() override;

private:
    Opener m_opener;
    Committed m_committed;
    Idle m_idle;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
};

namespace detail {

// Shared between a job on the worker and the coroutine awaiting it; the coroutine resumes on
// its own thread's event loop.
template<typename R>
struct JobState {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    QMutex mutex;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::coroutine_handle<> handle;
    QPointer<QAbstractEventDispatcher> resumeOn;

    void finish()
    {
        std::coroutine_handle<> h;
        QPointer<QAbstractEventDispatcher> target;
        {
            QMutexLocker lock(&mutex);
            done = true;
            h = handle;
            target = resumeOn;
        }
        if (!h)
            return;
        if (target)
            QMetaObject::invokeMethod(target.data(), [h] { h.resume(); }, Qt::QueuedConnection);
        else
            h.resume();
    }
};

template<typename R>
class JobAwaiter {
public:
    explicit JobAwaiter(std::shared_ptr<JobState<R>> state) : m_state(std::move(state)) { }
    // Always resumes through this thread's event queue, even when the job is already done: its commit
    // report was queued first, so watched queries hear of the commit before the caller goes on
    // (a query watched right after the write would otherwise re-run for it).
    bool await_ready() { return false; }
    bool await_suspend(std::coroutine_handle<> h)
    {
        auto *dispatcher = QAbstractEventDispatcher::instance();
        QMutexLocker lock(&m_state->mutex);
        if (m_state->done) {
            if (!dispatcher)
                return false;
            QMetaObject::invokeMethod(dispatcher, [h] { h.resume(); }, Qt::QueuedConnection);
            return true;
        }
        m_state->handle = h;
        m_state->resumeOn = dispatcher;
        return true;
    }
    R await_resume()
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*m_state->value);
    }

private:
    std::shared_ptr<JobState<R>> m_state;
};

} // namespace detail
} // namespace kv
