#pragma once
#include "core/client/server_types.h"
#include "kv_export.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace kv {

// One message of a chat-completion request.
struct KV_APP_EXPORT ChatMessageInput {
    QString role;                                           // "system", "user", "assistant", "tool"
    std::optional<QString> content;
    std::optional<std::vector<nlohmann::ordered_json>> parts; // replace content when non-empty
    std::optional<std::vector<nlohmann::ordered_json>> toolCalls;
    std::optional<QString> toolCallId;
    std::optional<QString> name;

    // {"role", "content" (always), "tool_calls"?, "tool_call_id"?, "name"?}
    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

struct KV_APP_EXPORT ChatRequest {
    QList<ChatMessageInput> messages;
    std::optional<QString> model;
    std::optional<double> temperature;
    std::optional<int> maxTokens;
    std::optional<bool> thinking;
    std::optional<QString> reasoningEffort;                 // "none", "low", "medium", "high"
    std::optional<std::vector<nlohmann::ordered_json>> tools;

    // The body of POST /v1/chat/completions, keys in wire order, with the type's reasoning switch.
    [[nodiscard]] nlohmann::ordered_json toJson(ServerType type) const;
};

} // namespace kv
