#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QCoro/QCoroTask>

class QWidget;

namespace kv {

// The model manager of a profile's server. Not part of this build yet: it completes at once.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showModelManager(QWidget *context, Profile profile);

} // namespace kv
