#pragma once
#include "core/client/chat_once.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QTimer>

#include <memory>

namespace kv {

namespace detail {

// What a cancellation listener may touch after the stream's frame is gone.
template <typename T>
struct CancelLink {
    bool cancelled = false;
    StreamPump<T> *pump = nullptr;
};

} // namespace detail

// Passes a stream's items and errors through until the token is cancelled; then the source is
// dropped (which aborts its request, even one stalled before its head) and the stream ends
// without an error. Streams have no idle limit, so without this a silent server would hold its
// consumer forever. The consumer is woken from the event loop, never inside cancel().
template <typename T>
QCoro::AsyncGenerator<T> cancelWith(QCoro::AsyncGenerator<T> source, CancellationTokenPtr token)
{
    detail::StreamPump<T> pump(std::move(source));
    auto link = std::make_shared<detail::CancelLink<T>>();
    link->pump = &pump;
    struct Unlink {
        std::shared_ptr<detail::CancelLink<T>> link;
        CancellationToken::Remover remove;
        ~Unlink()
        {
            link->pump = nullptr;
            if (remove)
                remove();
        }
    } unlink{link, {}};
    if (token) {
        const auto onCancel = [link] {
            link->cancelled = true;
            QTimer::singleShot(0, [link] {
                if (link->pump)
                    link->pump->wake();
            });
        };
        unlink.remove = token->onCancel(onCancel);
    }
    for (;;) {
        if (link->cancelled)
            break;
        co_await pump.next();
        if (link->cancelled)
            break;
        if (pump.state() == detail::StreamPump<T>::State::failed)
            std::rethrow_exception(pump.error());
        if (pump.state() == detail::StreamPump<T>::State::ended)
            break;
        co_yield pump.takeItem();
    }
    pump.cancel();
}

} // namespace kv
