#pragma once
#include <chrono>

namespace kv::test {

// Handles everything already due on this thread: posted events (deferred deletes too), ready
// sockets and due timers, until a whole pass finds nothing left. After it, whatever this thread
// was going to do in answer to earlier events has been done; work on other threads (the
// database, the network) is not covered: wait for its result instead.
void drainEvents();

// Returns once every timer of this thread that is due within span from now has fired: a marker
// timer armed now for a little longer fires after them, as timers fire in the order they fall
// due. For showing that a timer of known length, which should have gone, does nothing.
void passTimersDueWithin(std::chrono::milliseconds span);

} // namespace kv::test
