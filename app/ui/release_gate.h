#pragma once
#include "kv_export.h"

#include <functional>
#include <memory>

class QObject;

namespace kv {

// Work that waits for one moment of the run (the first frame on the screen, the first screen
// known): queued while the gate is held, run once it is released, in the order queued, each on
// its own turn of the event loop so that input and repaints get in between, and never after its
// context is gone. Releasing twice does nothing more; work queued on an open gate runs on the
// next turn.
class KV_APP_EXPORT ReleaseGate {
public:
    explicit ReleaseGate(bool held = false);
    ~ReleaseGate();
    ReleaseGate(const ReleaseGate &) = delete;
    ReleaseGate &operator=(const ReleaseGate &) = delete;

    // Closes the gate again (a new window waiting for its first frame).
    void hold();
    void release();
    void whenReleased(QObject *context, std::function<void()> job);

    [[nodiscard]] bool isReleased() const;
    // Released, and every job queued so far has run.
    [[nodiscard]] bool isIdle() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kv
