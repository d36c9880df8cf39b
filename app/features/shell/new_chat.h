#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// Creates an empty chat on the profile and opens it. A failed insert reaches the caller and
// leaves the open conversation as it was.
KV_APP_EXPORT QCoro::Task<> startNewChat(QString profileId);

} // namespace kv
