#pragma once
#include "core/async/cancellation_token.h"
#include "core/client/connection_errors.h"
#include "core/client/openai_client.h"
#include "kv_export.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

namespace kv {

// The whole reply of one streamed request.
struct KV_APP_EXPORT OneShotReply {
    QString text;
    QList<ToolCall> toolCalls; // ascending stream index
};

// Runs one chat request to its end within timeout; fails with the stream's first error
// (ConnectionException) or the TimeoutException of the limit. A stop token ends the request at
// once; the reply then holds what had arrived (the caller checks the token).
[[nodiscard]] KV_APP_EXPORT QCoro::Task<OneShotReply> chatOnce(OpenAiClient client, ChatRequest request,
                                                                std::chrono::milliseconds timeout,
                                                                CancellationTokenPtr stop = {});

// "The server did not finish in N minutes." (whole minutes, rounded down)
[[nodiscard]] KV_APP_EXPORT QString defaultTimeoutMessage(std::chrono::milliseconds duration);

namespace detail {

// A coroutine that starts at once and frees itself when done; while it waits, its owner may
// destroy it. Drives one step of a source stream that the consumer may give up on.
struct DriverTask {
    struct promise_type {
        DriverTask get_return_object() { return DriverTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

// Pulls a source stream one item at a time on behalf of endAfter.
template <typename T>
class StreamPump {
public:
    explicit StreamPump(QCoro::AsyncGenerator<T> source) : m_source(std::move(source)) {}
    ~StreamPump() { cancel(); }
    StreamPump(const StreamPump &) = delete;
    StreamPump &operator=(const StreamPump &) = delete;

    enum class State { idle, running, item, ended, failed };

    // Awaitable: resumes when the next item, the end or an error is there, or on wake().
    auto next()
    {
        struct Awaiter {
            StreamPump *pump;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> h)
            {
                pump->m_waiter = {};
                if (pump->m_state == State::idle)
                    pump->start();
                if (pump->m_state != State::running)
                    return false; // the step finished at once
                pump->m_waiter = h;
                return true;
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

    // Resumes the waiting consumer without an item (the time limit fired).
    void wake()
    {
        if (auto h = std::exchange(m_waiter, {}))
            h.resume();
    }

    // Stops the step under way and drops the source (which aborts its request).
    void cancel()
    {
        m_waiter = {};
        if (m_driver) {
            m_driver.destroy();
            m_driver = {};
        }
        m_source.reset();
        m_state = State::ended;
    }

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] T takeItem()
    {
        m_state = State::idle;
        return std::move(*m_item);
    }
    [[nodiscard]] std::exception_ptr error() const { return m_error; }

private:
    std::optional<QCoro::AsyncGenerator<T>> m_source;
    std::optional<typename QCoro::AsyncGenerator<T>::iterator> m_it;
    std::optional<T> m_item;
    std::exception_ptr m_error;
    State m_state = State::idle;
    std::coroutine_handle<> m_waiter;
    std::coroutine_handle<DriverTask::promise_type> m_driver;

    void start()
    {
        m_state = State::running;
        const DriverTask task = step(this);
        if (m_state == State::running)
            m_driver = task.handle; // still waiting: ours to destroy on cancel
    }

    static DriverTask step(StreamPump *self)
    {
        try {
            if (!self->m_it)
                self->m_it.emplace(co_await self->m_source->begin());
            else
                co_await ++*self->m_it;
            if (*self->m_it == self->m_source->end()) {
                self->m_state = State::ended;
            } else {
                self->m_item.emplace(**self->m_it);
                self->m_state = State::item;
            }
        } catch (...) {
            self->m_error = std::current_exception();
            self->m_state = State::failed;
        }
        // This frame frees itself after this line; the woken consumer may even drop the pump.
        self->m_driver = {};
        self->wake();
    }
};

} // namespace detail

// A time limit on a whole stream, counted from the moment it is first awaited. Records and
// errors pass unchanged; when the limit fires the source is cancelled and one TimeoutException
// (with message, or the default text) ends the stream. Dropping the result cancels the source.
template <typename T>
QCoro::AsyncGenerator<T> endAfter(QCoro::AsyncGenerator<T> source, std::chrono::milliseconds duration,
                                  std::optional<QString> message = std::nullopt)
{
    detail::StreamPump<T> pump(std::move(source));
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&pump, &timedOut] {
        timedOut = true;
        pump.wake();
    });
    timer.start(duration);
    for (;;) {
        co_await pump.next();
        if (timedOut) {
            pump.cancel();
            throw TimeoutException(duration, message.value_or(defaultTimeoutMessage(duration)));
        }
        if (pump.state() == detail::StreamPump<T>::State::failed) {
            timer.stop();
            std::rethrow_exception(pump.error());
        }
        if (pump.state() == detail::StreamPump<T>::State::ended)
            break;
        co_yield pump.takeItem();
    }
    timer.stop();
}

} // namespace kv
