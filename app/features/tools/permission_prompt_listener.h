#pragma once
#include "kv_export.h"

class QWidget;

namespace kv {

// Shows each new head of the queue on a permission sheet over workspace, while workspace lives.
// A newer registration replaces the previous one.
KV_APP_EXPORT void listenForPermissionPrompts(QWidget *workspace);

} // namespace kv
