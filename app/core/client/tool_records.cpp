/*
 * Converts tool calls and run metadata to and from JSON, and builds changed copies of them and of
 * results. Reading is lenient: a part that is missing or has the wrong shape leaves its field at
 * the default. ToolMeta::tryParse takes stored text, checks that it holds an object and passes it
 * to fromJson, the counterpart of toJson. ToolCall::parsedArguments is stricter and lets a parse
 * error reach its caller.
 */
#include "core/client/tool_records.h"

namespace kv {

ToolCall ToolCall::fromJson(const ToolArgs &item)
{
    ToolCall call;
    if (!item.is_object())
        return call;
    if (const auto id = item.find("id"); id != item.end())
        call.id = jsonText(*id);
    const auto fn = item.find("function");
    if (fn != item.end() && fn->is_object()) {
        if (const auto n = fn->find("name"); n != fn->end())
            call.name = jsonText(*n);
        // A string is taken without its quotes; an object sent in its place becomes compact JSON
        // text, so parsedArguments can read either form.
        if (const auto a = fn->find("arguments"); a != fn->end())
            call.arguments = jsonText(*a);
    }
    return call;
}

ToolArgs ToolCall::toJson() const
{
    ToolArgs fn = ToolArgs::object();
    fn["name"] = name.toStdString();
    // Written as a JSON string, not as a nested object, so fromJson gets the same text back.
    fn["arguments"] = arguments.toStdString();
    ToolArgs out = ToolArgs::object();
    out["id"] = id.toStdString();
    out["type"] = "function";
    out["function"] = std::move(fn);
    return out;
}

ToolArgs ToolCall::parsedArguments() const
{
    // Parsing empty text would throw, so a call that streamed no arguments is answered here.
    if (arguments.trimmed().isEmpty())
        return ToolArgs::object();
    ToolArgs parsed = ToolArgs::parse(arguments.toStdString());
    if (!parsed.is_object())
        return ToolArgs::object();
    return parsed;
}

ToolMeta ToolMeta::copyWith(std::optional<qint64> durationMs, std::optional<bool> truncated,
                            std::optional<QString> logPath, std::optional<bool> cancelled) const
{
    // An absent argument means "keep", so a durationMs or logPath once set cannot be cleared this
    // way.
    ToolMeta m = *this;
    if (durationMs)
        m.durationMs = durationMs;
    if (truncated)
        m.truncated = *truncated;
    if (logPath)
        m.logPath = logPath;
    if (cancelled)
        m.cancelled = *cancelled;
    return m;
}

ToolArgs ToolMeta::toJson() const
{
    ToolArgs j = ToolArgs::object();
    if (exitCode)
        j["exitCode"] = *exitCode;
    if (durationMs)
        j["durationMs"] = *durationMs;
    j["truncated"] = truncated;
    if (logPath)
        j["logPath"] = logPath->toStdString();
    // Written only when true; fromJson reads a missing flag as false, so the value survives the
    // round trip.
    if (timedOut)
        j["timedOut"] = true;
    if (cancelled)
        j["cancelled"] = true;
    return j;
}

namespace {

// The type check also keeps out numeric strings such as "12", which jsonInteger alone would
// accept.
std::optional<qint64> number(const ToolArgs &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_number())
        return std::nullopt; // a non-number reads as absent rather than failing
    return jsonInteger(*it);
}

// Stricter than argBool: the string "true" counts as false here.
bool isTrue(const ToolArgs &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

ToolMeta ToolMeta::fromJson(const ToolArgs &map)
{
    ToolMeta m;
    if (!map.is_object())
        return m;
    // Clamped before narrowing to int: 3000000000 becomes 2147483647 rather than a wrapped
    // negative number.
    if (const auto code = number(map, "exitCode"))
        m.exitCode = static_cast<int>(std::clamp<qint64>(*code, std::numeric_limits<int>::min(),
                                                          std::numeric_limits<int>::max()));
    m.durationMs = number(map, "durationMs");
    m.truncated = isTrue(map, "truncated");
    if (const auto it = map.find("logPath"); it != map.end() && !it->is_null())
        m.logPath = jsonText(*it);
    m.timedOut = isTrue(map, "timedOut");
    m.cancelled = isTrue(map, "cancelled");
    return m;
}

std::optional<ToolMeta> ToolMeta::tryParse(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    // With exceptions turned off, bad text yields a discarded value, which the next check catches.
    const ToolArgs j = ToolArgs::parse(text->toStdString(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return fromJson(j);
}

ToolResult ToolResult::error(const QString &message, std::optional<ToolMeta> meta)
{
    ToolResult r;
    r.content = QStringLiteral("Error: ") + message;
    r.isError = true;
    r.meta = meta.value_or(ToolMeta{});
    return r;
}

ToolResult ToolResult::copyWith(ToolMeta newMeta, std::optional<QString> newContent, std::optional<bool> newIsError) const
{
    ToolResult r = *this;
    r.meta = std::move(newMeta);
    if (newContent)
        r.content = std::move(*newContent);
    if (newIsError)
        r.isError = *newIsError;
    return r;
}

QString PermissionRequest::title() const
{
    return action.isEmpty() ? tool : tool + QStringLiteral(" · ") + action;
}

// detail is not part of the key, so requests that differ only there share one. An empty action
// leaves a trailing bar, as in "c1|files|".
QString PermissionRequest::sessionKey() const
{
    return conversationId + QLatin1Char('|') + tool + QLatin1Char('|') + action;
}

} // namespace kv
