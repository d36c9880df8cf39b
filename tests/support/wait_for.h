#pragma once
#include "wait_task.h"

namespace kv::test {

// The client tests' name for waitTask: a task that throws ends the wait and rethrows here.
template <typename T>
T waitFor(QCoro::Task<T> task)
{
    return waitTask(std::move(task));
}

inline void waitFor(QCoro::Task<> task)
{
    waitTask(std::move(task));
}

} // namespace kv::test
