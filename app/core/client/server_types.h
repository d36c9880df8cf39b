#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>

#include <optional>

namespace kv {

// The kinds of model server; the order is also their index. `auto_` stands for the stored key
// "auto" (auto-detect), which is a C++ keyword.
enum class ServerType { auto_, ostrel, llamaCpp, ollama, openAi };

[[nodiscard]] KV_APP_EXPORT const QList<ServerType> &allServerTypes();
[[nodiscard]] KV_APP_EXPORT QString serverTypeLabel(ServerType type);
// The stored key: the value's name ("auto", "ostrel", "llamaCpp", "ollama", "openAi").
[[nodiscard]] KV_APP_EXPORT QString serverTypeKey(ServerType type);
// The value whose key equals key exactly; auto for none or an unknown key.
[[nodiscard]] KV_APP_EXPORT ServerType serverTypeFromKey(const std::optional<QString> &key);

} // namespace kv
