#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QCoro/QCoroTask>

class QWidget;

namespace kv {

// The model manager of a profile's server as a 760 × 560 dialog; completes when it closes.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showModelManager(QWidget *context, Profile profile);

} // namespace kv
