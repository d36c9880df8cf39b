#pragma once
#include "kv_export.h"

#include <functional>

namespace kv {

// Ends the application with code: the event loop stops and the host's main returns it.
// Tests put their own function in its place; an empty function restores the default.
KV_APP_EXPORT void exitApplication(int code);
KV_APP_EXPORT void setExitFunction(std::function<void(int)> exit);

} // namespace kv
