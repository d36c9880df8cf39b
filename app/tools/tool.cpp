/*
 * Gives a tool its default behaviour, so that one overriding only the pure virtual methods refuses
 * nothing beforehand, has no separate actions, starts at allow and gets sixty seconds.
 */
#include "tools/tool.h"

namespace kv {

Tool::~Tool() = default;

std::optional<QString> Tool::precheck(const ToolArgs &) const
{
    return std::nullopt;
}

std::optional<QString> Tool::unavailable(const ToolArgs &) const
{
    return std::nullopt;
}

QString Tool::actionOf(const ToolArgs &) const
{
    return {};
}

TierMap Tool::defaultTiers() const
{
    return {{QString(), Tier::allow}};
}

// The arguments come by value so that the coroutine's frame owns them for as long as it lives.
QCoro::Task<QString> Tool::permissionDetail(ToolArgs arguments) const
{
    co_return QString::fromStdString(dumpJson(arguments, 2));
}

bool Tool::sessionAllowable(const ToolArgs &) const
{
    return true;
}

std::chrono::milliseconds Tool::timeout() const
{
    return std::chrono::seconds(60);
}

// Forwards to the overload without arguments, so a tool with one limit for every call overrides
// just that one.
std::chrono::milliseconds Tool::timeout(const ToolArgs &) const
{
    return timeout();
}

bool Tool::startsConfinedPrograms(const ToolArgs &) const
{
    return false;
}

bool Tool::trimsOutput() const
{
    return true;
}

QStringList Tool::pathArguments() const
{
    return {};
}

ToolArgs Tool::toDefinition() const
{
    ToolArgs fn = ToolArgs::object();
    fn["name"] = name().toStdString();
    fn["description"] = description().toStdString();
    fn["parameters"] = parameters();
    ToolArgs def = ToolArgs::object();
    def["type"] = "function";
    def["function"] = std::move(fn);
    return def;
}

} // namespace kv
