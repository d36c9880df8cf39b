#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

// Whether the docker program is on the tool path. Asked once, then remembered for the life of the
// process: a docker installed later is seen after a restart.
class KV_APP_EXPORT DockerAvailability {
public:
    using Probe = std::function<QCoro::Task<bool>()>;

    // The process-wide answer, probed with which("docker").
    [[nodiscard]] static std::shared_ptr<DockerAvailability> instance();

    explicit DockerAvailability(Probe probe);

    [[nodiscard]] QCoro::Task<bool> available();

private:
    Probe m_probe;
    std::optional<bool> m_answer;
};

} // namespace kv
