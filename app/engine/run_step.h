#pragma once
#include "core/async/cancellation_token.h"
#include "core/client/chat_delta.h"
#include "engine/step_accumulator.h"
#include "kv_export.h"
#include "tools/loop_guard.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

class AppDatabase;

// The pieces of one step that a chat reply and an agent run share: the assistant row, the stream
// read into the accumulator, and the tool calls under the loop guard with their rows.

// A token for one stream or tool call: cancelled together with its parent (at once when the
// parent already is), and no longer listening once it goes.
class KV_APP_EXPORT ChildToken {
public:
    explicit ChildToken(const CancellationTokenPtr &parent);
    ~ChildToken();
    ChildToken(const ChildToken &) = delete;
    ChildToken &operator=(const ChildToken &) = delete;

    [[nodiscard]] const CancellationTokenPtr &token() const { return m_token; }

private:
    CancellationTokenPtr m_token = CancellationToken::create();
    CancellationToken::Remover m_remove;
};

// Inserts the streaming assistant row of a new step; returns its id.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QString> insertAssistantRow(std::shared_ptr<AppDatabase> db,
                                                                    QString conversationId,
                                                                    std::optional<QString> model, QDateTime at);

// One streamed step: what arrived, and how the stream ended.
struct KV_APP_EXPORT StepRead {
    StepRead(QDateTime startedAt, CancellationTokenPtr stop) : acc(std::move(startedAt)), token(std::move(stop)) {}

    StepAccumulator acc;
    CancellationTokenPtr token;  // cancelling it drops the stream at once; what arrived is kept
    std::exception_ptr failure;  // the stream's failure; none when it ended or was stopped

    [[nodiscard]] bool stopped() const { return token->cancelled(); }
};

// Reads chunks into step until the stream ends, fails or step's token is cancelled. onChunk runs
// after each chunk; when it returns false (its owner is gone) the read is abandoned and false
// returned.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> readStep(std::shared_ptr<StepRead> step,
                                                       QCoro::AsyncGenerator<ChatDelta> chunks,
                                                       std::function<bool()> onChunk = {});

// The tool calls of a run's steps: one registry and one loop guard for the whole run.
class KV_APP_EXPORT ToolStep {
public:
    explicit ToolStep(std::shared_ptr<ToolRegistry> registry) : m_registry(std::move(registry)) {}

    [[nodiscard]] const std::shared_ptr<ToolRegistry> &registry() const { return m_registry; }
    [[nodiscard]] const LoopGuard &guard() const { return m_guard; }

    // The guard's verdict on call, decided now (before any later call's): none for a fresh call,
    // else the guard's answer in its place; stop is set when the guard stopped the call.
    [[nodiscard]] std::optional<ToolResult> answerRepeat(const ToolCall &call, bool &stop);
    // Runs a fresh call and records it with the guard; a tool's failure is thrown.
    [[nodiscard]] QCoro::Task<ToolResult> dispatch(ToolCall call, ToolContext context);

    // Stores the call's result as a tool row; returns its id.
    [[nodiscard]] static QCoro::Task<QString> insertRow(std::shared_ptr<AppDatabase> db, QString conversationId,
                                                       ToolCall call, ToolResult result, QDateTime at);
    // Adds the result's sources not yet in sources, in order.
    static void addSources(QStringList &sources, const ToolResult &result);

private:
    std::shared_ptr<ToolRegistry> m_registry;
    LoopGuard m_guard;
};

} // namespace kv
