#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace kv {

// What the model manager asks of a profile's server and of the store. Each completes with the
// failure's text, or none; a view listens for it and shows it while it still exists.

// Runs action as the pending operation key (a model id, or "*" for all), then has the profile's
// models read again.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> runModelAction(QString profileId, QString key,
                                                                               std::function<QCoro::Task<>()> action);
// Stores only the profile's default model, so a name or URL changed meanwhile is kept.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> setDefaultModel(QString profileId, QString model);

} // namespace kv
