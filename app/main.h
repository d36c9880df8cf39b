#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>

class QMainWindow;

namespace kv {

// The App's entry point: builds the application object into the window the host made.
// The host calls it once, after its services are registered and the native channel is open.
KV_APP_EXPORT void appMain(QMainWindow *window);

// The host hands the window's close here. The App closes pooled connections (waiting at most
// two seconds) and quits the event loop with exit code 0.
KV_APP_EXPORT void requestAppExit();

// Ends once the work deferred past the first frame has started and the store has answered
// everything asked of it so far.
KV_APP_EXPORT QCoro::Task<> startupSettled();

} // namespace kv
