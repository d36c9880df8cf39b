/*
 * Holds the building blocks of a step: message rows are inserted under fresh ids, stream chunks
 * are folded into a shared StepRead, and tool calls meet the loop guard before and after they run.
 * answerRepeat and dispatch share m_guard: the first asks it for a verdict, the second feeds it
 * the result. Failures travel two ways, since a stream's is kept in the StepRead while a tool's
 * reaches the awaiting caller as an exception.
 */
#include "engine/run_step.h"

#include "data/app_database.h"
#include "data/row_id.h"

namespace kv {

ChildToken::ChildToken(const CancellationTokenPtr &parent)
{
    if (!parent)
        return;
    const std::weak_ptr<CancellationToken> child = m_token;
    // Captures the child weakly, so a parent that outlives this object does not keep the child
    // token alive.
    m_remove = parent->onCancel([child] {
        if (const auto token = child.lock())
            token->cancel();
    });
}

ChildToken::~ChildToken()
{
    if (m_remove)
        m_remove();
}

QCoro::Task<QString> insertAssistantRow(std::shared_ptr<AppDatabase> db, QString conversationId,
                                        std::optional<QString> model, QDateTime at)
{
    const QString id = newRowId();
    MessagePatch row = MessagePatch::insert(id, conversationId, -1, MessageRole::Assistant, at, at);
    row.status = MessageStatus::Streaming;
    row.model = model;
    (void)co_await db->insertMessageWithNextSeq(row);
    co_return id;
}

QCoro::Task<bool> readStep(std::shared_ptr<StepRead> step, QCoro::AsyncGenerator<ChatDelta> chunks,
                           std::function<bool()> onChunk)
{
    try {
        auto it = co_await chunks.begin();
        while (it != chunks.end()) {
            step->acc.add(*it, QDateTime::currentDateTime());
            if (onChunk && !onChunk())
                co_return false;
            co_await ++it;
        }
    } catch (...) {
        // What arrived before the failure stays in step->acc, and the result is still true: false
        // means only that onChunk gave up.
        step->failure = std::current_exception();
    }
    co_return true;
}

std::optional<ToolResult> ToolStep::answerRepeat(const ToolCall &call, bool &stop)
{
    switch (m_guard.check(call)) {
    case LoopVerdict::fresh:
        return std::nullopt;
    case LoopVerdict::stop:
        // Raised here and never cleared, so one flag can collect the verdicts of several calls.
        stop = true;
        [[fallthrough]];
    case LoopVerdict::repeat:
        break;
    }
    return m_guard.repeated(call);
}

QCoro::Task<ToolResult> ToolStep::dispatch(ToolCall call, ToolContext context)
{
    ToolResult result = co_await m_registry->dispatch(call, context);
    // Reached only when the tool returned; after a throw nothing is recorded for the call.
    m_guard.record(call, result);
    co_return result;
}

QCoro::Task<QString> ToolStep::insertRow(std::shared_ptr<AppDatabase> db, QString conversationId, ToolCall call,
                                         ToolResult result, QDateTime at)
{
    const QString id = newRowId();
    MessagePatch row = MessagePatch::insert(id, conversationId, -1, MessageRole::Tool, at, at);
    row.content = result.content;
    row.toolCallId = std::optional<QString>(call.id);
    row.name = std::optional<QString>(call.name);
    row.toolMetaJson = std::optional<QString>(QString::fromStdString(result.meta.toJson().dump()));
    row.status = result.isError ? MessageStatus::Error : MessageStatus::Complete;
    (void)co_await db->insertMessageWithNextSeq(row);
    co_return id;
}

void ToolStep::addSources(QStringList &sources, const ToolResult &result)
{
    for (const QString &url : result.sources) {
        if (!sources.contains(url))
            sources << url;
    }
}

} // namespace kv
