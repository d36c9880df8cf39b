#pragma once
#include "core/async/work_pool.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace kv {

// Runs blocking work (file reads, walks, searches) on the tool pool, or the given pool, and hands
// back its value; whatever it throws is rethrown to the awaiting coroutine (QFuture alone would wrap it).
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runOffThread(F work, QThreadPool *pool = nullptr)
{
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr failure;
    };
    const auto job = [work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    };
    auto future = QtConcurrent::run(pool ? pool : toolPool(), job);
    Outcome outcome = co_await future;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

} // namespace kv
