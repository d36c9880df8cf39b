#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// Writes and deletes of the settings store that a control starts and does not wait for.
KV_APP_EXPORT void writeSetting(const QString &key, const QString &value);
KV_APP_EXPORT void removeSetting(const QString &key);
KV_APP_EXPORT void removeSettingsWithPrefix(const QString &prefix);

} // namespace kv
