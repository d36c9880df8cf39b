#pragma once
#include "adapters/server_adapter.h"

namespace kv {

// The Ostrel engine: one resident model, memory and statistics from /metrics.
class KV_APP_EXPORT OstrelAdapter : public ServerAdapter {
public:
    using ServerAdapter::ServerAdapter;

    [[nodiscard]] QCoro::Task<QList<ManagedModel>> listModels() const override;
    [[nodiscard]] QCoro::Task<> load(QString id) const override;
    [[nodiscard]] QCoro::Task<> unload(QString id) const override;
    [[nodiscard]] QCoro::Task<std::optional<ServerMemory>> memory() const override;
    [[nodiscard]] QCoro::Task<std::optional<ServerStats>> stats() const override;
};

} // namespace kv
