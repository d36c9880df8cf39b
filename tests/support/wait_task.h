/*
 * Lets plain code block on a coroutine while a local event loop keeps events running. A helper
 * coroutine awaits the task, stores its result or exception through pointers to locals of
 * waitTask(), and then quits the loop.
 */
#pragma once
#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>

namespace kv::test {

namespace detail {

template<typename T>
QCoro::Task<> runToEnd(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *failure, bool *done,
                       QEventLoop *loop)
{
    try {
        *value = co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> runToEnd(QCoro::Task<> task, std::exception_ptr *failure, bool *done, QEventLoop *loop)
{
    try {
        co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
    loop->quit();
}

} // namespace detail

// Like QCoro::waitFor, but a task that throws rethrows here (QCoro 0.8's waitFor never returns then).
template<typename T>
T waitTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    detail::runToEnd<T>(std::move(task), &value, &failure, &done, &loop);
    // A task that never suspends has finished inside the call above. Its quit() came before exec()
    // and had no effect, so entering the loop now would wait forever.
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    // With no failure recorded, the helper has stored a value.
    return std::move(*value);
}

inline void waitTask(QCoro::Task<> task)
{
    QEventLoop loop;
    std::exception_ptr failure;
    bool done = false;
    detail::runToEnd(std::move(task), &failure, &done, &loop);
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kv::test
