/*
 * Wraps the test runner tool's detection so that an exception becomes a result with looked still
 * false.
 */
#include "features/settings/test_runner_detection.h"

#include "tools/test_runner/test_runner_tool.h"

namespace kv {

QCoro::Task<TestRunnerDetection> detectTestRunner(QString folder)
{
    TestRunnerDetection out;
    try {
        out.found = co_await TestRunnerTool::detect(folder);
        out.looked = true;
    } catch (const std::exception &) {
    }
    co_return out;
}

} // namespace kv
