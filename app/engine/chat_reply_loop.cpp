// The reply loop: one pass per model call, with its retries, until the reply ends.
#include "engine/chat_controller.h"

#include "engine/reply_run.h"
#include "engine/request/stop_signal.h"

#include <QPointer>

namespace kv {

// Tries a failed step again when its failure allows: each kind at most once per step, never after
// a stop. True when the loop goes on with result (an outcome, or a failure with nothing left to
// try); false when the run has ended.
QCoro::Task<bool> ChatController::retry(RunPtr run, StepResult &result, ChatRequest &request)
{
    QPointer<ChatController> self(this);
    RetryKinds pending, tried;
    for (;;) {
        const StepFailure *failure = result.failure();
        if (!failure || failure->stopped || run->stopped())
            co_return true;
        pending |= failure->retry;
        const RetryKinds due = pending & ~tried;
        // The failed step ended the streaming mark; a due retry keeps the conversation busy.
        if (due.testFlag(RetryKind::effort)) {
            tried |= RetryKind::effort;
            m_fallbacks.noEffort.insert(run->context().modelKey());
            run->dropEffort();
            co_await resetRow(run);
            request = co_await buildRequest(run);
        } else if (due.testFlag(RetryKind::images)) {
            tried |= RetryKind::images;
            m_fallbacks.noImages.insert(run->context().conversation.profileId);
            run->dropImages();
            co_await resetRow(run);
            request = co_await buildRequest(run);
        } else if (due.testFlag(RetryKind::connection)) {
            tried |= RetryKind::connection;
            markStreaming(run->conversationId(), run->messageId());
            const bool waited = co_await waitUnlessStopped(limits.retryWait, run->stopToken());
            if (!self)
                co_return false;
            if (!waited) {
                co_await finish(run, MessageStatus::Stopped);
                co_return false;
            }
            co_await resetRow(run);
        } else {
            co_return true;
        }
        result = co_await streamStep(run, request);
        if (!self)
            co_return false;
    }
}

QCoro::Task<> ChatController::loop(RunPtr run)
{
    QPointer<ChatController> self(this);
    for (;;) {
        ChatRequest request = co_await buildRequest(run);
        StepResult result = co_await streamStep(run, request);
        if (!self)
            co_return;
        const bool goOn = co_await retry(run, result, request);
        if (!self || !goOn)
            co_return;
        StepOutcome *outcome = result.outcome();
        if (!outcome)
            co_return; // the row carries the failure, or was finished as stopped

        if (!outcome->toolCalls.isEmpty()) {
            run->makeCallIdsUnique(outcome->toolCalls);
            const QList<ToolCall> calls = outcome->toolCalls;
            Finish done;
            done.outcome = *outcome;
            co_await finish(run, MessageStatus::Complete, done);
            if (run->budgetUsed()) {
                // The closing call still asked for tools: they stay stored in the row, not run.
                co_await attachOutputs(run->messageId(), run);
                co_await markStepBudget(run->messageId());
                co_return;
            }
            run->countToolStep();
            markStreaming(run->conversationId(), run->messageId());
            const StepTools tools = co_await runToolCalls(run, calls);
            if (!self)
                co_return;
            if (run->stopped())
                co_return; // the tool rows are stored; the reply ends here
            if (tools.stopCall) {
                co_await newAssistantRow(run, run->context().conversation.model);
                markStreaming(run->conversationId(), run->messageId());
                co_await attachOutputs(run->messageId(), run);
                co_await fail(run, run->tools().guard().stopMessage(*tools.stopCall));
                co_return;
            }
            co_await maybeAutoCompact(run, true, 0.0);
            if (!self)
                co_return;
            co_await newAssistantRow(run, run->context().conversation.model);
            markStreaming(run->conversationId(), run->messageId());
            const bool stopped = co_await endIfStopped(run);
            if (stopped)
                co_return;
            continue;
        }

        co_await attachOutputs(run->messageId(), run);
        const auto reason = emptyReplyReason(outcome->content, outcome->finishReason, outcome->reasoning, outcome->usage);
        Finish done;
        done.outcome = *outcome;
        done.sources = run->sources();
        done.error = reason;
        co_await finish(run, reason ? MessageStatus::Error : MessageStatus::Complete, done);
        if (run->budgetUsed() && !reason)
            co_await markStepBudget(run->messageId());
        co_await maybeAutoCompact(run, false, 0.0);
        if (!self)
            co_return;
        (void)prepareNext(run, run->step().lastSent, run->messageId());
        co_return;
    }
}

} // namespace kv
