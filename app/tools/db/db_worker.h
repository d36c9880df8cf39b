#pragma once
#include "kv_export.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace kv {

// One statement handed to a connection's worker; lets its caller stop it whether it still waits
// in the queue or already runs.
class KV_APP_EXPORT DbJob {
public:
    enum class State { queued, running, done };
    [[nodiscard]] static std::shared_ptr<DbJob> create() { return std::make_shared<DbJob>(); }

private:
    friend class DbWorker;
    State state = State::queued;
    bool cancelled = false;
};

// A thread of its own for one blocking database connection: jobs run one at a time in the order
// they came. The thread ends after stop() once its queue is empty; nobody waits for it, so a
// statement that never returns cannot hold up the window or the exit.
class KV_APP_EXPORT DbWorker {
public:
    DbWorker();
    ~DbWorker();
    DbWorker(const DbWorker &) = delete;
    DbWorker &operator=(const DbWorker &) = delete;

    // Runs work on the worker thread and hands back its value or rethrows its failure. A job
    // cancelled while queued fails with a cancelled DbError without running.
    template <typename F>
    QCoro::Task<std::invoke_result_t<F>> run(F work, std::shared_ptr<DbJob> job = {})
    {
        using R = std::invoke_result_t<F>;
        struct Outcome {
            std::optional<R> value;
            std::exception_ptr failure;
        };
        if (!job)
            job = DbJob::create();
        auto promise = std::make_shared<QPromise<Outcome>>();
        QFuture<Outcome> future = promise->future();
        promise->start();
        const auto body = [work = std::move(work), promise]() mutable {
            Outcome outcome;
            try {
                outcome.value.emplace(work());
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            promise->addResult(std::move(outcome));
            promise->finish();
        };
        const auto failed = [promise](std::exception_ptr failure) {
            Outcome outcome;
            outcome.failure = std::move(failure);
            promise->addResult(std::move(outcome));
            promise->finish();
        };
        post(job, body, failed);
        Outcome outcome = co_await future;
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        co_return std::move(*outcome.value);
    }

    // True when the job was still queued (it will not run); false when it runs or ran.
    bool dropQueued(const std::shared_ptr<DbJob> &job);
    [[nodiscard]] bool isRunning(const std::shared_ptr<DbJob> &job) const;
    // The thread ends once the jobs already queued are done.
    void stop();
    // Queues a last job whose end nobody awaits, then stops; safe while the application shuts down.
    void finish(std::function<void()> last);

private:
    struct State;
    void post(std::shared_ptr<DbJob> job, std::function<void()> body, std::function<void(std::exception_ptr)> failed);

    std::shared_ptr<State> m_state;
};

} // namespace kv
