#pragma once
#include "kv_export.h"
#include "tools/output_trimmer.h"
#include "tools/tool.h"
#include "tools/tool_log_store.h"

#include <QMap>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace kv {

// The tool set of one reply or agent run, and the only way a tool is run. dispatch() never
// throws for a bad call: unknown tools, bad arguments, refusals, denials, declines, time-outs,
// cancellations and tool failures all come back as "Error: …" results. Dispatches may overlap
// and may outlive the registry.
// Why a call that starts programs is asked where the kernel cannot confine them.
inline constexpr const char *kUnconfinedWhy =
    "This system cannot confine commands to the project folder, so each one is asked and none can be allowed "
    "for the whole session.";

class KV_APP_EXPORT ToolRegistry {
public:
    explicit ToolRegistry(std::vector<std::shared_ptr<Tool>> tools, QMap<QString, QString> settings = {},
                          std::optional<ToolLogStore> logs = std::nullopt);

    [[nodiscard]] QStringList names() const;
    [[nodiscard]] std::shared_ptr<Tool> byName(const QString &name) const;
    [[nodiscard]] const std::vector<std::shared_ptr<Tool>> &tools() const;
    [[nodiscard]] const QMap<QString, QString> &settings() const;
    [[nodiscard]] const OutputTrimmer &trimmer() const;

    [[nodiscard]] Tier tierOf(const Tool &tool, const ToolArgs &arguments) const;

    // The tool list sent with a request; absent when there are no tools.
    [[nodiscard]] std::optional<ToolArgs> definitions() const;

    [[nodiscard]] QCoro::Task<ToolResult> dispatch(ToolCall call, ToolContext context) const;

    // The budget added to a tool's own time limit before dispatch gives up on it.
    static constexpr std::chrono::milliseconds kGrace{5000};

    struct State;

private:
    std::shared_ptr<const State> m_state;
};

} // namespace kv
