#include "tools/tool_registry.h"

#include "core/async/work_pool.h"
#include "core/async/completion_latch.h"
#include "tools/permission_resolver.h"
#include "tools/process_runner.h"
#include "tools/tool_settings.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace kv {

struct ToolRegistry::State {
    std::vector<std::shared_ptr<Tool>> tools;
    QMap<QString, QString> settings;
    std::optional<ToolLogStore> logs;
    OutputTrimmer trimmer;
};

ToolRegistry::ToolRegistry(std::vector<std::shared_ptr<Tool>> tools, QMap<QString, QString> settings,
                           std::optional<ToolLogStore> logs)
{
    const int cap = ToolSettings::fromMap(settings).trimCap;
    m_state = std::make_shared<const State>(State{std::move(tools), std::move(settings), std::move(logs),
                                                  OutputTrimmer(cap)});
}

QStringList ToolRegistry::names() const
{
    QStringList out;
    for (const auto &tool : m_state->tools)
        out << tool->name();
    return out;
}

std::shared_ptr<Tool> ToolRegistry::byName(const QString &name) const
{
    for (const auto &tool : m_state->tools) {
        if (tool->name() == name)
            return tool;
    }
    return nullptr;
}

const std::vector<std::shared_ptr<Tool>> &ToolRegistry::tools() const
{
    return m_state->tools;
}

const QMap<QString, QString> &ToolRegistry::settings() const
{
    return m_state->settings;
}

const OutputTrimmer &ToolRegistry::trimmer() const
{
    return m_state->trimmer;
}

Tier ToolRegistry::tierOf(const Tool &tool, const ToolArgs &arguments) const
{
    return tierFor(m_state->settings, tool, tool.actionOf(arguments));
}

std::optional<ToolArgs> ToolRegistry::definitions() const
{
    if (m_state->tools.empty())
        return std::nullopt;
    ToolArgs list = ToolArgs::array();
    for (const auto &tool : m_state->tools)
        list.push_back(tool->toDefinition());
    return list;
}

namespace {

// First of "the tool answered" and "the deadline passed" wins; the loser is ignored.
struct Race {
    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    std::optional<ToolResult> result;
    std::exception_ptr failure;
    bool deadlinePassed = false;
};

// Detached once dispatch stops waiting: owns its tool and race state, so it may finish after
// the registry and the dispatch are gone.
QCoro::Task<void> runTool(std::shared_ptr<Tool> tool, ToolArgs arguments, ToolContext context,
                          std::shared_ptr<Race> race)
{
    try {
        ToolResult result = co_await tool->execute(std::move(arguments), std::move(context));
        if (!race->latch->isSet())
            race->result = std::move(result);
    } catch (...) {
        if (!race->latch->isSet())
            race->failure = std::current_exception();
    }
    race->latch->set();
}

QString failureText(const std::exception_ptr &failure, bool *timedOut)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ToolTimeoutException &) {
        *timedOut = true;
        return {};
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

QString withAction(const QString &name, const QString &action)
{
    return action.isEmpty() ? name : name + QLatin1Char(' ') + action;
}

// The tier of one action of the call, asked when it says so: nothing when the call may go on, else the
// refusal to answer. detail replaces the tool's own permission detail (for a further action).
QCoro::Task<std::optional<ToolResult>> settleTier(std::shared_ptr<const ToolRegistry::State> state,
                                                  std::shared_ptr<Tool> tool, ToolArgs arguments, QString action,
                                                  ToolContext &callContext, std::optional<QString> detail)
{
    // callContext lives in the awaiting caller's frame: the answer's "seen on the sheet" is written back to it.
    const QString name = tool->name();
    Tier tier = tierFor(state->settings, *tool, action);
    // A tool-wide allow ("run commands without asking") does not reach the actions that are asked every
    // time (a dangerous command, a sensitive write); only a setting for that very action does.
    if (tier == Tier::allow && !action.isEmpty() && !tool->sessionAllowable(arguments)
        && !tierFromName(state->settings.value(ToolPermissionKeys::tier(name, action))))
        tier = Tier::ask;
    // Where the kernel cannot confine what the call starts, nothing of it runs unseen: it is asked every time.
    const bool unconfinable = tool->startsConfinedPrograms(arguments) && !canConfineProcesses();
    if (unconfinable && tier == Tier::allow)
        tier = Tier::ask;
    if (tier == Tier::deny) {
        co_return ToolResult::error(withAction(name, action)
                                    + QStringLiteral(" is turned off in Settings → Tools. Ask the user to run it by "
                                                     "hand or enable it."));
    }
    if (tier == Tier::ask) {
        bool allowed = false;
        if (const auto resolver = callContext.resolver) {
            PermissionRequest request;
            request.tool = name;
            request.action = action;
            if (detail)
                request.detail = *detail;
            else
                request.detail = co_await tool->permissionDetail(arguments);
            request.conversationId = callContext.conversationId.value_or(QStringLiteral("none"));
            request.sessionAllowable = tool->sessionAllowable(arguments) && !unconfinable;
            if (unconfinable)
                request.whyAsked = QString::fromLatin1(kUnconfinedWhy);
            const PermissionAnswer answer = co_await resolver->answer(std::move(request));
            allowed = answer.allowed;
            callContext.approvedOnSheet = answer.onSheet;
        }
        if (!allowed)
            co_return ToolResult::error(QStringLiteral("The user declined ") + withAction(name, action)
                                        + QLatin1Char('.'));
    }
    co_return std::nullopt;
}

struct RunOutcome {
    std::optional<ToolResult> result;
    std::exception_ptr failure;
    bool timedOut = false;
    std::optional<ToolNeedsAction> further;
};

QCoro::Task<RunOutcome> runUnderDeadline(std::shared_ptr<Tool> tool, ToolArgs arguments, ToolContext context,
                                         std::chrono::milliseconds limit)
{
    auto race = std::make_shared<Race>();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
    QObject::connect(&deadline, &QTimer::timeout, [race] {
        if (race->latch->isSet())
            return;
        race->deadlinePassed = true;
        race->latch->set();
    });
    deadline.start(limit + ToolRegistry::kGrace);
    auto running = runTool(tool, arguments, context, race);
    co_await race->latch->wait();
    deadline.stop();

    RunOutcome outcome;
    outcome.timedOut = race->deadlinePassed;
    outcome.result = std::move(race->result);
    outcome.failure = race->failure;
    if (outcome.failure && !outcome.timedOut) {
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ToolNeedsAction &further) {
            outcome.further = further;
        } catch (...) {
        }
    }
    co_return outcome;
}

struct Trimmed {
    QString cleaned;
    TrimResult trimmed;
};

Trimmed cleanAndTrim(const OutputTrimmer &trimmer, const QString &raw)
{
    Trimmed t;
    t.cleaned = OutputTrimmer::clean(raw);
    t.trimmed = trimmer.trimCleaned(t.cleaned);
    return t;
}

QCoro::Task<ToolResult> dispatchCall(std::shared_ptr<const ToolRegistry::State> state, ToolCall call,
                                     ToolContext context)
{
    // 1. Look up.
    std::shared_ptr<Tool> tool;
    QStringList names;
    for (const auto &t : state->tools) {
        names << t->name();
        if (!tool && t->name() == call.name)
            tool = t;
    }
    if (!tool) {
        co_return ToolResult::error(QStringLiteral("Unknown tool \"") + call.name + QStringLiteral("\". Available: ")
                                    + names.join(QStringLiteral(", ")) + QLatin1Char('.'));
    }
    const QString name = tool->name();

    // 2. Arguments.
    ToolArgs arguments;
    try {
        arguments = call.parsedArguments();
    } catch (const std::exception &e) {
        co_return ToolResult::error(QStringLiteral("Arguments for ") + name + QStringLiteral(" are not valid JSON: ")
                                    + QString::fromUtf8(e.what()));
    }

    // A path or topic holding a control character goes no further: no check, question or file operation sees it.
    if (const auto refusal = controlCharacterRefusal(arguments, tool->pathArguments()))
        co_return ToolResult::error(*refusal);

    // 3, 4. The call's context and token.
    CancellationTokenPtr token = context.cancel ? context.cancel : CancellationToken::create();
    ToolContext callContext = context.copyWith(token, call.id);
    callContext.approvedOnSheet = false;
    QElapsedTimer clock;
    clock.start();

    // 5. The tool's own refusal wins over every tier.
    if (const auto answer = tool->unavailable(arguments))
        co_return ToolResult::error(*answer);
    if (const auto reason = tool->precheck(arguments)) {
        co_return ToolResult::error(QStringLiteral("Refused: ") + *reason
                                    + QStringLiteral(". Ask the user to run it by hand if it is really needed."));
    }

    // 6–8. Tier.
    const QString action = tool->actionOf(arguments);
    if (auto refusal = co_await settleTier(state, tool, arguments, action, callContext, std::nullopt))
        co_return std::move(*refusal);

    // 9. Run under the deadline. A tool that finds while running that the call needs a further action
    // (a page leading off this computer) has that action settled like the first, then runs again.
    const auto limit = tool->timeout(arguments);
    ToolContext runContext = callContext;
    RunOutcome outcome;
    for (;;) {
        outcome = co_await runUnderDeadline(tool, arguments, runContext, limit);
        if (!outcome.further || runContext.permittedActions.contains(outcome.further->action))
            break;
        const ToolNeedsAction further = *outcome.further;
        if (auto refusal = co_await settleTier(state, tool, arguments, further.action, runContext, further.detail)) {
            outcome = RunOutcome{};
            outcome.result = std::move(*refusal);
            break;
        }
        runContext.permittedActions << further.action;
    }

    bool timedOut = outcome.timedOut;
    QString failure;
    if (outcome.failure)
        failure = failureText(outcome.failure, &timedOut);

    ToolResult result;
    if (timedOut) {
        token->cancel(); // listeners stop what the tool started (a process tree, a request)
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        ToolMeta meta;
        meta.timedOut = true;
        result = ToolResult::error(name + QStringLiteral(" timed out after ") + QString::number(seconds)
                                       + QStringLiteral("s. TIMEOUT"),
                                   meta);
    } else if (outcome.failure) {
        result = ToolResult::error(failure);
    } else {
        result = std::move(*outcome.result);
    }

    // 10. A stop by the caller.
    if (token->cancelled() && !result.meta.timedOut)
        result = result.copyWith(result.meta.copyWith({}, {}, {}, true), std::nullopt, true);

    // 11. Duration.
    ToolMeta meta = result.meta;
    if (!meta.durationMs)
        meta.durationMs = clock.elapsed();

    // 12, 13. Trim and log.
    if (tool->trimsOutput()) {
        const QString raw = std::move(result.content);
        Trimmed t;
        if (raw.size() > 256 * 1024) {
            const OutputTrimmer trimmer = state->trimmer;
            t = co_await QtConcurrent::run(toolPool(), &cleanAndTrim, trimmer, raw);
        } else {
            t = cleanAndTrim(state->trimmer, raw);
        }
        std::optional<QString> logPath;
        if (state->logs && !raw.isEmpty()) {
            try {
                logPath = co_await state->logs->write(callContext.conversationId.value_or(QStringLiteral("none")),
                                                      call.id, std::move(t.cleaned));
            } catch (...) {
                logPath.reset(); // a log that cannot be written only costs the path
            }
        }
        QString content = std::move(t.trimmed.text);
        if (t.trimmed.truncated) {
            content += QStringLiteral("\n[Output truncated to ") + QString::number(state->trimmer.cap())
                + QStringLiteral(" chars");
            if (logPath)
                content += QStringLiteral("; full output at ") + *logPath
                    + QStringLiteral(" (read_file accepts this path)");
            content += QLatin1Char(']');
        }
        result.content = std::move(content);
        meta.truncated = t.trimmed.truncated;
        meta.logPath = logPath;
    }
    result.meta = meta;
    co_return result;
}

} // namespace

QCoro::Task<ToolResult> ToolRegistry::dispatch(ToolCall call, ToolContext context) const
{
    return dispatchCall(m_state, std::move(call), std::move(context));
}

} // namespace kv
