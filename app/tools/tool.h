#pragma once
#include "kv_export.h"
#include "tools/tier.h"
#include "core/client/tool_args.h"
#include "tools/tool_context.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace kv {

// The contract of every model-callable tool. The registry holds tools in shared_ptrs and keeps
// one alive while its call runs, also past a time-out after the registry itself is gone, so a
// tool's coroutines may use `this` but must not reach back into the registry or its caller.
class KV_APP_EXPORT Tool {
public:
    virtual ~Tool();

    [[nodiscard]] virtual QString name() const = 0;
    [[nodiscard]] virtual QString description() const = 0;
    // A JSON-schema object.
    [[nodiscard]] virtual ToolArgs parameters() const = 0;

    // A reason to refuse the call before anything is asked or run.
    [[nodiscard]] virtual std::optional<QString> precheck(const ToolArgs &arguments) const;
    // The whole answer to an action this form of the tool does not have (an agent's read-only git):
    // given as it stands, before any question, since no answer to one could make it run.
    [[nodiscard]] virtual std::optional<QString> unavailable(const ToolArgs &arguments) const;
    [[nodiscard]] virtual QString actionOf(const ToolArgs &arguments) const;
    [[nodiscard]] virtual TierMap defaultTiers() const;
    // Shown on the permission sheet; the arguments as indented JSON by default.
    [[nodiscard]] virtual QCoro::Task<QString> permissionDetail(ToolArgs arguments) const;
    [[nodiscard]] virtual bool sessionAllowable(const ToolArgs &arguments) const;
    // Expected failures may be thrown (their what() becomes "Error: …"); a ToolTimeoutException
    // counts as the call's time-out.
    [[nodiscard]] virtual QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) = 0;
    [[nodiscard]] virtual std::chrono::milliseconds timeout() const;
    // The limit of one call, for tools whose actions take very different times; timeout() by default.
    // Dispatch waits this plus its grace and names it in the time-out text.
    [[nodiscard]] virtual std::chrono::milliseconds timeout(const ToolArgs &arguments) const;
    // Whether the call starts programs that run confined unless the user approved it on the sheet; where
    // the kernel cannot confine them, dispatch asks for such a call every time. False by default.
    [[nodiscard]] virtual bool startsConfinedPrograms(const ToolArgs &arguments) const;
    // Whether the registry trims the output and writes it to the tool log.
    [[nodiscard]] virtual bool trimsOutput() const;
    // The arguments that name a file, folder, glob or note topic. The registry refuses a call where one
    // holds a control character before any check or file operation sees it. None by default.
    [[nodiscard]] virtual QStringList pathArguments() const;

    // {"type":"function","function":{"name":…,"description":…,"parameters":…}}
    [[nodiscard]] ToolArgs toDefinition() const;
};

// Raised by a tool that finds while running that the call needs another action's permission (a page
// that leads off this computer). Dispatch settles that action's tier as it does before a call, asking
// with detail, then runs the call again with the action in ToolContext::permittedActions.
class KV_APP_EXPORT ToolNeedsAction : public std::runtime_error {
public:
    ToolNeedsAction(QString action, QString detail)
        : std::runtime_error("needs permission for " + action.toStdString())
        , action(std::move(action))
        , detail(std::move(detail))
    {
    }
    QString action;
    QString detail;
};

// A time-out raised by a tool itself; dispatch answers it like its own deadline.
class KV_APP_EXPORT ToolTimeoutException : public std::runtime_error {
public:
    ToolTimeoutException() : std::runtime_error("timed out") {}
};

} // namespace kv
