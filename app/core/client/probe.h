#pragma once
#include "core/client/model_info.h"
#include "core/client/openai_client.h"
#include "core/client/probe_result.h"
#include "core/client/server_types.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace kv {

// Tests a server and finds its type (the profile editor's test, background detection).
class KV_APP_EXPORT ServerProbe {
public:
    static constexpr std::chrono::milliseconds kDetectTimeout{5000};

    explicit ServerProbe(OpenAiClient client) : m_client(std::move(client)) {}

    // Fails with ConnectionException when the model list cannot be had, or with nlohmann's
    // parse error when it is not JSON.
    [[nodiscard]] QCoro::Task<ProbeResult> run(ServerType hint = ServerType::auto_) const;

    // ostrel / llamaCpp from the entries' "owned_by"; auto when the list tells nothing.
    [[nodiscard]] static ServerType typeFromModels(const QList<ModelInfo> &models);

private:
    OpenAiClient m_client;
};

} // namespace kv
