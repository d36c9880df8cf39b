#pragma once
#include "kv_export.h"
#include "core/client/tool_records.h"

#include <QHash>
#include <QString>

#include <optional>

namespace kv {

enum class LoopVerdict { fresh, repeat, stop };

// Watches the tool calls of one reply: answers identical calls with the earlier result and
// says when to stop (too many repeats of one call, or too many calls of one tool).
class KV_APP_EXPORT LoopGuard {
public:
    LoopGuard() = default;

    int maxRepeats = 3;
    int maxPerTool = 400;

    // name + ":" + the arguments as compact JSON with keys sorted and strings trimmed, recursively;
    // the JSON string of the trimmed raw text when the arguments do not parse.
    [[nodiscard]] static QString signature(const ToolCall &call);

    // Counts the call: call exactly once per call.
    [[nodiscard]] LoopVerdict check(const ToolCall &call);
    ToolResult record(const ToolCall &call, const ToolResult &result);
    [[nodiscard]] ToolResult repeated(const ToolCall &call) const;
    [[nodiscard]] QString stopMessage(const ToolCall &call) const;

    [[nodiscard]] int repeatCount() const { return m_repeatCount; }
    [[nodiscard]] std::optional<QString> cappedTool() const { return m_cappedTool; }

private:
    QHash<QString, int> m_countsBySignature;
    QHash<QString, ToolResult> m_resultsBySignature;
    QHash<QString, int> m_countsByTool;
    int m_repeatCount = 0;
    std::optional<QString> m_cappedTool;
};

} // namespace kv
