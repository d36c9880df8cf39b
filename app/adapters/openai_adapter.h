#pragma once
#include "adapters/server_adapter.h"

namespace kv {

// Any OpenAI-compatible server: lists models, every one counted as loaded.
class KV_APP_EXPORT OpenAiAdapter : public ServerAdapter {
public:
    using ServerAdapter::ServerAdapter;

    [[nodiscard]] QCoro::Task<QList<ManagedModel>> listModels() const override;
    [[nodiscard]] QCoro::Task<> load(QString id) const override;
    [[nodiscard]] QCoro::Task<> unload(QString id) const override;
};

} // namespace kv
