#pragma once
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// A short phrase ("Let me read the config file…") saying what a model is doing, from the latest reply or
// reasoning text; no value when nothing fit to show remains.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> activitySummary(const QString &text);

} // namespace kv
