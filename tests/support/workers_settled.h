#pragma once
#include "core/async/work_pool.h"
#include "drain_events.h"

#include <QThreadPool>

namespace kv::test {

// Everything handed to the app's worker pools so far has finished (ten seconds at most) and its
// result has been handled on this thread: a picture being decoded, a file being read.
inline void settleWorkers()
{
    (void)toolPool()->waitForDone(10000);
    (void)QThreadPool::globalInstance()->waitForDone(10000);
    drainEvents();
}

} // namespace kv::test
