#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kv {

// The confirmation before a profile is deleted (the card "profileDeleteQuestion"): title, what
// happens to the chats and the key, Cancel and Delete. True only when the user pressed Delete;
// Cancel, Escape and a click outside give false.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> askToDeleteProfile(DialogHost *host, QString name,
                                                                 std::optional<QString> heirName);

} // namespace kv
