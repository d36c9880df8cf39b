#pragma once
#include "adapters/server_adapter.h"

namespace kv {

// Ollama: installed models from /api/tags, those in memory from /api/ps; load and unload by an empty chat.
class KV_APP_EXPORT OllamaAdapter : public ServerAdapter {
public:
    using ServerAdapter::ServerAdapter;

    [[nodiscard]] QCoro::Task<QList<ManagedModel>> listModels() const override;
    [[nodiscard]] QCoro::Task<> load(QString id) const override;
    [[nodiscard]] QCoro::Task<> unload(QString id) const override;
    [[nodiscard]] bool canLoad() const override { return true; }
};

} // namespace kv
