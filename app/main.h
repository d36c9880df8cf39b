#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>

#include <functional>

class QMainWindow;
class QObject;

namespace kv {

// The App's entry point: builds the application object into the window the host made.
// The host calls it once, after its services are registered and the native channel is open.
KV_APP_EXPORT void appMain(QMainWindow *window);

// Runs show once the window's first screen is built from what the store holds (the connections are
// known), at most KorvaneApp::kFirstScreenWait after the application object was made; without an
// application object, on the next turn of the event loop. Never after context is gone.
KV_APP_EXPORT void whenFirstScreenReady(QObject *context, std::function<void()> show);

// The host hands the window's close here. The App closes pooled connections (waiting at most
// two seconds) and quits the event loop with exit code 0.
KV_APP_EXPORT void requestAppExit();

// Ends once the work deferred past the first frame has started and the store has answered
// everything asked of it so far.
KV_APP_EXPORT QCoro::Task<> startupSettled();

} // namespace kv
