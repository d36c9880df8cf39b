#pragma once
#include "core/client/connection_errors.h"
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

    // The failure for a model list answered with a status other than 200 (asked: the URL requested).
    [[nodiscard]] static ConnectionException modelListFailure(const QUrl &baseUrl, int status, const QString &body,
                                                              const QUrl &asked);

    // ostrel / llamaCpp from the entries' "owned_by"; auto when the list tells nothing.
    [[nodiscard]] static ServerType typeFromModels(const QList<ModelInfo> &models);

private:
    OpenAiClient m_client;
};

} // namespace kv
