/*
 * Suspends a coroutine on a single-shot timer that a cancelled token restarts at zero, so one
 * await serves both endings and the token's state afterwards tells them apart.
 */
#include "engine/request/stop_signal.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <memory>

namespace kv {

QCoro::Task<bool> waitUnlessStopped(std::chrono::milliseconds duration, CancellationTokenPtr token)
{
    if (token && token->cancelled())
        co_return false;
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Weak, so the callback held by the token does not keep the timer alive.
    std::weak_ptr<QTimer> weak = timer;
    CancellationToken::Remover remove;
    if (token) {
        auto wake = [weak] {
            if (auto t = weak.lock())
                t->start(0); // fire on the next turn of the loop
        };
        remove = token->onCancel(wake);
    }
    timer->start(duration);
    co_await *timer;
    if (remove)
        remove();
    co_return !(token && token->cancelled());
}

} // namespace kv
