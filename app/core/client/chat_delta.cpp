/*
 * Reads the usage and timing objects of a streamed reply into typed values. A missing member and a
 * null one are treated alike, while a number member of another type goes to wire::wrongType. Both
 * parsers return no value when the input itself is not an object.
 */
#include "core/client/chat_delta.h"
#include "core/client/wire_json.h"

namespace kv {

using wire::Json;

namespace {

qint64 requiredInteger(const Json &value)
{
    if (!value.is_number())
        wire::wrongType(value, "number");
    return *wire::integer(value);
}

std::optional<double> optionalReal(const Json &object, const char *key)
{
    const Json *v = wire::member(object, key);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_number())
        wire::wrongType(*v, "number");
    return v->get<double>();
}

} // namespace

std::optional<ChatUsage> ChatUsage::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    ChatUsage usage;
    if (const Json *p = wire::member(value, "prompt_tokens"); p && !p->is_null())
        usage.promptTokens = requiredInteger(*p);
    if (const Json *c = wire::member(value, "completion_tokens"); c && !c->is_null())
        usage.completionTokens = requiredInteger(*c);
    // Details that are not an object are ignored. reasoningTokens stays empty when not reported,
    // so a reported 0 differs from no report; the other two counts fall back to 0.
    if (const Json *d = wire::member(value, "completion_tokens_details"); d && d->is_object()) {
        if (const Json *r = wire::member(*d, "reasoning_tokens"); r && !r->is_null())
            usage.reasoningTokens = requiredInteger(*r);
    }
    return usage;
}

std::optional<ChatTimings> ChatTimings::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    // Both fields are doubles, so this order must follow their declaration order.
    return ChatTimings{optionalReal(value, "predicted_per_second"), optionalReal(value, "prompt_ms")};
}

} // namespace kv
