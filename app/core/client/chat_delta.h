#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// A piece of one tool call of a streamed reply; arguments are appended per index.
struct KV_APP_EXPORT ToolCallDelta {
    int index = 0;
    std::optional<QString> id;
    std::optional<QString> name;
    std::optional<QString> arguments;

    bool operator==(const ToolCallDelta &) const = default;
};

struct KV_APP_EXPORT ChatUsage {
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    std::optional<qint64> reasoningTokens;

    // None unless value is an object; a token count that is not a number throws.
    [[nodiscard]] static std::optional<ChatUsage> fromJson(const nlohmann::ordered_json &value);
    bool operator==(const ChatUsage &) const = default;
};

struct KV_APP_EXPORT ChatTimings {
    std::optional<double> predictedPerSecond;
    std::optional<double> promptMs;

    [[nodiscard]] static std::optional<ChatTimings> fromJson(const nlohmann::ordered_json &value);
    bool operator==(const ChatTimings &) const = default;
};

// One delivered chunk of a streamed chat completion.
struct KV_APP_EXPORT ChatDelta {
    std::optional<QString> content;   // never empty
    std::optional<QString> reasoning; // never empty
    std::optional<QList<ToolCallDelta>> toolCalls;
    std::optional<QString> finishReason;
    std::optional<ChatUsage> usage;
    std::optional<QString> model;
    std::optional<ChatTimings> timings;

    // Worth delivering: anything besides the model name.
    [[nodiscard]] bool carriesSomething() const
    {
        return content || reasoning || toolCalls || finishReason || usage || timings;
    }
    bool operator==(const ChatDelta &) const = default;
};

} // namespace kv
