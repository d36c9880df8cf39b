#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

// A wait at the gate ended by the caller's token.
class KV_APP_EXPORT HostGateCancelled : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "cancelled"; }
};

// Keeps the page fetcher polite: requests to one host run one after another, each starting at
// least a second after the previous one finished (also a failed one). Other hosts never wait.
class KV_APP_EXPORT HostGate : public std::enable_shared_from_this<HostGate> {
public:
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
    using Now = std::function<qint64()>; // milliseconds of a steady clock

    static constexpr std::chrono::milliseconds kGap{1000};

    // A plain timer and the steady clock unless told otherwise; make it with std::make_shared.
    explicit HostGate(Sleep sleep = {}, Now now = {});

    [[nodiscard]] static std::shared_ptr<HostGate> instance();

    // Runs action in host's turn and hands on its result or failure. The action is called once
    // its turn came; it must not be a coroutine lambda with captures (they die with the lambda).
    // A cancelled token leaves the queue or the gap wait with HostGateCancelled.
    template <typename T>
    [[nodiscard]] QCoro::Task<T> run(QString host, std::function<QCoro::Task<T>()> action, CancellationTokenPtr token = {})
    {
        Turn turn = co_await enter(host, token);
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value.emplace(co_await action());
        } catch (...) {
            failure = std::current_exception();
        }
        turn.done();
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*value);
    }

    // Waits through the gate's sleep (Retry-After); the token ends it early with HostGateCancelled.
    [[nodiscard]] QCoro::Task<> pause(std::chrono::milliseconds duration, CancellationTokenPtr token);

    // One request's turn for its host. Releasing it lets the next request in; done() also stamps the
    // host's last-done time, which the next request's gap is measured from.
    class KV_APP_EXPORT Turn {
    public:
        Turn(std::shared_ptr<HostGate> gate, QString host);
        Turn(Turn &&other) noexcept;
        Turn &operator=(Turn &&) = delete;
        ~Turn();
        void done();

    private:
        std::shared_ptr<HostGate> m_gate;
        QString m_host;
    };

    // Waits for host's turn and the gap after the previous request.
    [[nodiscard]] QCoro::Task<Turn> enter(QString host, CancellationTokenPtr token);

private:
    struct Waiter;
    struct Lane {
        bool busy = false;
        std::deque<std::shared_ptr<Waiter>> queue;
    };

    Sleep m_sleep;
    Now m_now;
    QHash<QString, Lane> m_lanes;
    QHash<QString, qint64> m_lastDone; // never shrinks: one entry per host ever fetched

    void release(const QString &host);
};

} // namespace kv
