#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// The test command a project folder suggests, looked up off the settings view.
struct TestRunnerDetection {
    bool looked = false; // false when the folder could not be read
    std::optional<QString> found;
};
[[nodiscard]] KV_APP_EXPORT QCoro::Task<TestRunnerDetection> detectTestRunner(QString folder);

} // namespace kv
