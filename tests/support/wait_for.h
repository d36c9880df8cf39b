#pragma once
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace kv::test {

// Like QCoro::waitFor, but a task that throws ends the wait and rethrows here.
// (QCoro 0.8's waitFor loses the exception and then waits forever.)
namespace detail {

template <typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr *error)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> catchingVoid(QCoro::Task<> task, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

} // namespace detail

template <typename T>
T waitFor(QCoro::Task<T> task)
{
    std::exception_ptr error;
    std::optional<T> result = QCoro::waitFor(detail::catching(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void waitFor(QCoro::Task<> task)
{
    std::exception_ptr error;
    (void)QCoro::waitFor(detail::catchingVoid(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

} // namespace kv::test
