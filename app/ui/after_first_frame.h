#pragma once
#include "kv_export.h"

#include <functional>

class QObject;
class QWidget;

namespace kv {

// Work that is not on the window's first frame (models of hidden panels, pollers, registries,
// sync) starts after that frame is on the screen. The application holds the gate closed on its
// window until the window's first paint; without a held gate (a screen built on its own) the work
// only waits for the next turn of the event loop. Jobs run in the order they were queued, each on
// its own turn, and never after their context is gone.
KV_APP_EXPORT void afterFirstFrame(QObject *context, std::function<void()> job);

// Holds the gate until window's first paint. Called once, before anything queues work.
KV_APP_EXPORT void holdUntilFirstFrame(QWidget *window);

// Whether the gate has opened and every job queued so far has run.
[[nodiscard]] KV_APP_EXPORT bool firstFrameWorkDone();

} // namespace kv
