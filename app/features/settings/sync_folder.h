#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// Makes path the sync folder and turns sync on: its bookmark first, then the settings. A refused
// bookmark ends here before anything is written; a failed write keeps the earlier ones.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> useSyncFolder(QString path);

} // namespace kv
