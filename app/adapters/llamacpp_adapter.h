#pragma once
#include "adapters/server_adapter.h"

namespace kv {

// A llama.cpp router: models load and unload on request and report their state.
class KV_APP_EXPORT LlamaCppAdapter : public ServerAdapter {
public:
    using ServerAdapter::ServerAdapter;

    [[nodiscard]] QCoro::Task<QList<ManagedModel>> listModels() const override;
    [[nodiscard]] QCoro::Task<> load(QString id) const override;
    [[nodiscard]] QCoro::Task<> unload(QString id) const override;
    [[nodiscard]] bool canLoad() const override { return true; }
};

} // namespace kv
