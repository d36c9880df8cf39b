/*
 * Builds the JSON body of a streaming chat request, with each message turned into its own object
 * first. Unset options are left out instead of sent as null. The reasoning switch comes last,
 * because its form depends on the server type.
 */
#include "core/client/chat_request.h"
#include "core/client/wire_json.h"

namespace kv {

using wire::Json;

Json ChatMessageInput::toJson() const
{
    Json out = Json::object();
    out["role"] = wire::utf8(role);
    // Non-empty parts win over content. With neither, content is still written, as an empty
    // string.
    if (parts && !parts->empty())
        out["content"] = Json(*parts);
    else
        out["content"] = content ? wire::utf8(*content) : std::string();
    if (toolCalls && !toolCalls->empty())
        out["tool_calls"] = Json(*toolCalls);
    if (toolCallId)
        out["tool_call_id"] = wire::utf8(*toolCallId);
    if (name)
        out["name"] = wire::utf8(*name);
    return out;
}

Json ChatRequest::toJson(ServerType type) const
{
    Json out = Json::object();
    if (model)
        out["model"] = wire::utf8(*model);
    Json list = Json::array();
    for (const ChatMessageInput &m : messages)
        list.push_back(m.toJson());
    out["messages"] = std::move(list);
    out["stream"] = true;
    out["stream_options"] = Json{{"include_usage", true}};
    if (temperature)
        out["temperature"] = *temperature;
    if (maxTokens)
        out["max_tokens"] = *maxTokens;
    if (tools && !tools->empty())
        out["tools"] = Json(*tools);

    // An explicit effort wins over thinking. Only thinking == false counts as "none"; unset or
    // true adds no reasoning key.
    std::optional<QString> effort = reasoningEffort;
    if (!effort && thinking == false)
        effort = QStringLiteral("none");
    if (!effort)
        return out;
    const bool off = *effort == QLatin1String("none");
    switch (type) {
    case ServerType::ostrel:
        out["reasoning_effort"] = wire::utf8(*effort);
        break;
    case ServerType::llamaCpp:
        // "none" gives enable_thinking false and no effort key; "low" gives true plus
        // reasoning_effort "low".
        out["chat_template_kwargs"] = Json{{"enable_thinking", !off}};
        if (!off)
            out["reasoning_effort"] = wire::utf8(*effort);
        break;
    case ServerType::ollama:
        out["think"] = !off;
        if (!off)
            out["reasoning_effort"] = wire::utf8(*effort);
        break;
    case ServerType::auto_:
    case ServerType::openAi:
        // For these types "none" sends nothing, so the server's own default applies.
        if (!off)
            out["reasoning_effort"] = wire::utf8(*effort);
        break;
    }
    return out;
}

} // namespace kv
