#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>

namespace kv {

// Removes everything of this computer and nothing of the others: the keyring items of every
// profile, paired server and database connection and both search keys (ids read before the wipe),
// every table with nothing queued for sync, and the attachments, tool-log and global notes folders
// (the attachments folder is made again, empty). Then no chat is open and the active profile is
// worked out again. A failing step ends it; the steps before stay done.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> deleteAllData();
// The same, answering whether it ran to the end instead of throwing.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> deleteAllDataCompleted();

} // namespace kv
