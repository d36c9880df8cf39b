#pragma once
#include "data/app_database.h"
#include "drain_events.h"
#include "wait_task.h"

namespace kv::test {

// Every database job queued so far has run and its result been handled on this thread, and so
// have the jobs those handlers queued in turn, for a few rounds: after it, a listener that
// reads the store before it acts has acted (or decided not to).
inline void settleDatabase(AppDatabase &db, int rounds = 4)
{
    for (int i = 0; i < rounds; ++i) {
        waitTask(db.drain());
        drainEvents();
    }
}

} // namespace kv::test
