#pragma once
#include "kv_export.h"

class QMainWindow;

namespace kv {

// The App's entry point: builds the application object into the window the host made.
// The host calls it once, after its services are registered and the native channel is open.
KV_APP_EXPORT void appMain(QMainWindow *window);

// The host hands the window's close here. The App closes pooled connections (waiting at most
// two seconds) and quits the event loop with exit code 0.
KV_APP_EXPORT void requestAppExit();

} // namespace kv
