/*
 * Queues requests per host and spaces them out in time. enter() takes a free lane or waits on a
 * latch, then sits out the rest of the gap and returns a Turn; ending that Turn makes release()
 * wake the next waiter or drop the lane. Lanes and done times have no lock, so entering, ending
 * and cancelling must happen on one thread.
 */
#include "tools/web/host_gate.h"

#include "core/async/completion_latch.h"

#include <QCoro/QCoroTimer>

namespace kv {

// Both flags can be set when the token fires between the grant and the resume. enter() then goes
// by granted, so the turn it was given is passed on.
struct HostGate::Waiter {
    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    bool granted = false;
    bool cancelled = false;
};

namespace {

QCoro::Task<> timerSleep(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs on after the waiter is gone (a cancelled pause); the latch it sets is shared.
QCoro::Task<> setAfter(HostGate::Sleep sleep, std::chrono::milliseconds duration, std::shared_ptr<CompletionLatch> latch)
{
    co_await sleep(duration);
    latch->set();
}

} // namespace

HostGate::HostGate(Sleep sleep, Now now)
    : m_sleep(sleep ? std::move(sleep) : Sleep(&timerSleep))
    , m_now(now ? std::move(now) : Now(&steadyNow))
{
}

std::shared_ptr<HostGate> HostGate::instance()
{
    static const std::shared_ptr<HostGate> gate = std::make_shared<HostGate>();
    return gate;
}

QCoro::Task<> HostGate::pause(std::chrono::milliseconds duration, CancellationTokenPtr token)
{
    auto latch = CompletionLatch::create();
    auto cancelled = std::make_shared<bool>(false);
    CancellationToken::Remover stopListening = [] {};
    if (token) {
        // Set before the latch, since pause() reads the flag as soon as it resumes.
        stopListening = token->onCancel([latch, cancelled] {
            *cancelled = true;
            latch->set();
        });
    }
    auto sleeping = setAfter(m_sleep, duration, latch);
    co_await latch->wait();
    stopListening();
    if (*cancelled)
        throw HostGateCancelled();
}

QCoro::Task<HostGate::Turn> HostGate::enter(QString host, CancellationTokenPtr token)
{
    const std::shared_ptr<HostGate> self = shared_from_this();
    Lane &lane = m_lanes[host];
    if (lane.busy) {
        auto waiter = std::make_shared<Waiter>();
        lane.queue.push_back(waiter);
        CancellationToken::Remover stopListening = [] {};
        if (token) {
            stopListening = token->onCancel([waiter] {
                waiter->cancelled = true;
                waiter->latch->set();
            });
        }
        co_await waiter->latch->wait();
        stopListening();
        if (!waiter->granted) {
            // Left the queue; release() would skip it. Drop it now so a long wait ahead does not keep it.
            if (const auto it = self->m_lanes.find(host); it != self->m_lanes.end())
                std::erase(it->queue, waiter);
            throw HostGateCancelled();
        }
    } else {
        lane.busy = true;
    }

    // Owns the lane from here on, so a throw below, also from a cancelled gap wait, still releases
    // it through the destructor.
    Turn turn(self, host);
    if (token && token->cancelled())
        throw HostGateCancelled();
    if (const auto last = self->m_lastDone.constFind(host); last != self->m_lastDone.cend()) {
        // With a gap of 1000 ms and the last request done 300 ms ago, 700 ms are left to wait.
        const qint64 wait = kGap.count() - (self->m_now() - *last);
        if (wait > 0)
            co_await self->pause(std::chrono::milliseconds(wait), token);
    }
    co_return turn;
}

void HostGate::release(const QString &host)
{
    const auto it = m_lanes.find(host);
    if (it == m_lanes.end())
        return;
    Lane &lane = *it;
    while (!lane.queue.empty()) {
        std::shared_ptr<Waiter> next = lane.queue.front();
        lane.queue.pop_front();
        if (next->cancelled)
            continue;
        // busy stays true while the lane changes hands, so a newcomer queues instead of slipping
        // in before this waiter resumes.
        next->granted = true;
        next->latch->set();
        return;
    }
    // Nobody is left waiting. The gap survives the erased lane because m_lastDone is kept apart
    // from it.
    m_lanes.erase(it);
}

HostGate::Turn::Turn(std::shared_ptr<HostGate> gate, QString host)
    : m_gate(std::move(gate))
    , m_host(std::move(host))
{
}

HostGate::Turn::Turn(Turn &&other) noexcept
    : m_gate(std::move(other.m_gate))
    , m_host(std::move(other.m_host))
{
}

HostGate::Turn::~Turn()
{
    if (m_gate)
        m_gate->release(m_host);
}

void HostGate::Turn::done()
{
    if (!m_gate)
        return;
    m_gate->m_lastDone.insert(m_host, m_gate->m_now());
    // Empties m_gate before releasing, so a repeated done() and the destructor do nothing.
    std::exchange(m_gate, {})->release(m_host);
}

} // namespace kv
