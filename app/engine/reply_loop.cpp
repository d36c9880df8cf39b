// The reply loop: one pass per model call, with its retries, until the reply ends.
#include "engine/reply_loop.h"

#include "engine/reply_run.h"
#include "engine/request/stop_signal.h"


namespace kv {

// Tries a failed step again when its failure allows: each kind at most once per step, never after
// a stop. True when the loop goes on with result (an outcome, or a failure with nothing left to
// try); false when the run has ended.
QCoro::Task<bool> ReplyLoop::retry(StepResult &result, ChatRequest &request)
{
    RetryKinds pending, tried;
    for (;;) {
        const StepFailure *failure = result.failure();
        if (!failure || failure->stopped || m_run->stopped())
            co_return true;
        pending |= failure->retry;
        const RetryKinds due = pending & ~tried;
        // The failed step ended the streaming mark; a due retry keeps the conversation busy.
        if (due.testFlag(RetryKind::effort)) {
            tried |= RetryKind::effort;
            m_host->serverFallbacks().noEffort.insert(m_run->context().modelKey());
            m_run->dropEffort();
            co_await resetRow();
            request = co_await buildRequest();
        } else if (due.testFlag(RetryKind::images)) {
            tried |= RetryKind::images;
            m_host->serverFallbacks().noImages.insert(m_run->context().conversation.profileId);
            m_run->dropImages();
            co_await resetRow();
            request = co_await buildRequest();
        } else if (due.testFlag(RetryKind::connection)) {
            tried |= RetryKind::connection;
            markStreaming();
            const bool waited = co_await waitUnlessStopped(limits().retryWait, m_run->stopToken());
            if (!alive())
                co_return false;
            if (!waited) {
                co_await finish(MessageStatus::Stopped);
                co_return false;
            }
            co_await resetRow();
        } else {
            co_return true;
        }
        result = co_await streamStep(request);
        if (!alive())
            co_return false;
    }
}

QCoro::Task<> ReplyLoop::loop()
{
    for (;;) {
        ChatRequest request = co_await buildRequest();
        StepResult result = co_await streamStep(request);
        if (!alive())
            co_return;
        const bool goOn = co_await retry(result, request);
        if (!alive() || !goOn)
            co_return;
        StepOutcome *outcome = result.outcome();
        if (!outcome)
            co_return; // the row carries the failure, or was finished as stopped

        if (!outcome->toolCalls.isEmpty()) {
            m_run->makeCallIdsUnique(outcome->toolCalls);
            const QList<ToolCall> calls = outcome->toolCalls;
            Finish done;
            done.outcome = *outcome;
            co_await finish(MessageStatus::Complete, done);
            if (m_run->budgetUsed()) {
                // The closing call still asked for tools: they stay stored in the row, not run.
                co_await attachOutputs(m_run->messageId());
                co_await markStepBudget(m_run->messageId());
                co_return;
            }
            m_run->countToolStep();
            markStreaming();
            const StepTools tools = co_await runToolCalls(calls);
            if (!alive())
                co_return;
            if (m_run->stopped())
                co_return; // the tool rows are stored; the reply ends here
            if (tools.stopCall) {
                co_await newAssistantRow(m_run->context().conversation.model);
                markStreaming();
                co_await attachOutputs(m_run->messageId());
                co_await fail(m_run->tools().guard().stopMessage(*tools.stopCall));
                co_return;
            }
            co_await maybeAutoCompact(true, 0.0);
            if (!alive())
                co_return;
            co_await newAssistantRow(m_run->context().conversation.model);
            markStreaming();
            const bool stopped = co_await endIfStopped();
            if (stopped)
                co_return;
            continue;
        }

        co_await attachOutputs(m_run->messageId());
        const auto reason = emptyReplyReason(outcome->content, outcome->finishReason, outcome->reasoning, outcome->usage);
        Finish done;
        done.outcome = *outcome;
        done.sources = m_run->sources();
        done.error = reason;
        co_await finish(reason ? MessageStatus::Error : MessageStatus::Complete, done);
        if (m_run->budgetUsed() && !reason)
            co_await markStepBudget(m_run->messageId());
        co_await maybeAutoCompact(false, 0.0);
        if (!alive())
            co_return;
        (void)prepareNext(shared_from_this(), m_run->step().lastSent, m_run->messageId());
        co_return;
    }
}

} // namespace kv
