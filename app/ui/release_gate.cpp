/*
 * Runs queued jobs one per zero-delay timer, each step arming the next, so control returns to the
 * event loop in between. draining is true from the first timer until a step finds the gate held or
 * the queue empty, which prevents a second chain. Timers hold the state weakly, so destroying the
 * gate drops the jobs still queued.
 */
#include "ui/release_gate.h"

#include <QPointer>
#include <QTimer>

#include <deque>

namespace kv {

struct ReleaseGate::State {
    struct Job {
        QPointer<QObject> context;
        std::function<void()> run;
    };

    bool held = false;
    bool draining = false;
    std::deque<Job> queue;
};

namespace {

using State = ReleaseGate::State;

void drainOne(const std::weak_ptr<State> &weak)
{
    // The local reference keeps the state alive during a job, even one that destroys the gate.
    const std::shared_ptr<State> state = weak.lock();
    if (!state)
        return;
    // A gate held again stops the chain but keeps its jobs; the next release starts a new chain.
    if (state->held || state->queue.empty()) {
        state->draining = false;
        return;
    }
    // Taken off the queue before it runs, so a job may queue more work: that goes to the back and
    // this chain reaches it.
    State::Job job = std::move(state->queue.front());
    state->queue.pop_front();
    // A context that was null from the start counts as gone, and its job is dropped.
    if (job.context)
        job.run();
    QTimer::singleShot(0, Qt::PreciseTimer, [weak] { drainOne(weak); });
}

void scheduleDrain(const std::shared_ptr<State> &state)
{
    if (state->held || state->draining || state->queue.empty())
        return;
    state->draining = true;
    QTimer::singleShot(0, Qt::PreciseTimer, [weak = std::weak_ptr<State>(state)] { drainOne(weak); });
}

} // namespace

ReleaseGate::ReleaseGate(bool held)
    : m_state(std::make_shared<State>())
{
    m_state->held = held;
}

ReleaseGate::~ReleaseGate() = default;

void ReleaseGate::hold()
{
    m_state->held = true;
}

void ReleaseGate::release()
{
    if (!m_state->held)
        return;
    m_state->held = false;
    scheduleDrain(m_state);
}

void ReleaseGate::whenReleased(QObject *context, std::function<void()> job)
{
    m_state->queue.push_back({QPointer<QObject>(context), std::move(job)});
    scheduleDrain(m_state);
}

bool ReleaseGate::isReleased() const
{
    return !m_state->held;
}

bool ReleaseGate::isIdle() const
{
    // Turns true one step after the last job, when drainOne finds the queue empty and clears
    // draining.
    return !m_state->held && m_state->queue.empty() && !m_state->draining;
}

} // namespace kv
