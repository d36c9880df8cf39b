#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>

class QWidget;

namespace kv {

// Asks once whether updates should be checked automatically: only when the host has an updater
// that never asked and context is still there. Never fails for its caller.
KV_APP_EXPORT QCoro::Task<> maybeAskAboutUpdates(QWidget *context);

} // namespace kv
