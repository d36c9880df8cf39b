#pragma once
#include "core/client/model_info.h"
#include "core/client/server_types.h"
#include "kv_export.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace kv {

// What a connection test found: the server's type, how long the model list took, its models.
struct KV_APP_EXPORT ProbeResult {
    ServerType type = ServerType::auto_;
    std::chrono::milliseconds latency{0};
    QList<ModelInfo> models;
    std::optional<QString> version;

    [[nodiscard]] int modelCount() const { return int(models.size()); }
};

} // namespace kv
