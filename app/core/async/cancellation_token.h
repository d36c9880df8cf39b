#pragma once
#include "kv_export.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace kv {

// Blocking work stopped because its token was cancelled.
class KV_APP_EXPORT OperationCancelled : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "Cancelled."; }
};

// A flag that one side sets once and the other side listens for. Shared by reference
// (std::shared_ptr) between whoever created it and the running tool. Listeners belong to the
// thread that created the token; the flag may be read from any thread (work on a pool polls it).
class KV_APP_EXPORT CancellationToken {
public:
    using Listener = std::function<void()>;
    using Remover = std::function<void()>;

    CancellationToken();

    [[nodiscard]] static std::shared_ptr<CancellationToken> create();

    [[nodiscard]] bool cancelled() const { return m_state->cancelled.load(std::memory_order_relaxed); }

    // For blocking work that looks now and then: throws OperationCancelled once token is set.
    static void throwIfCancelled(const std::shared_ptr<CancellationToken> &token)
    {
        if (token && token->cancelled())
            throw OperationCancelled();
    }

    // Sets the flag and calls every listener once, in registration order; later calls do nothing.
    void cancel();

    // Runs the listener at once when already cancelled (the remover then does nothing);
    // otherwise appends it. The remover stays safe to call after the token is gone.
    Remover onCancel(Listener listener);

private:
    struct Entry {
        quint64 id;
        Listener listener;
    };
    struct State {
        std::atomic<bool> cancelled = false;
        quint64 nextId = 1;
        std::vector<Entry> listeners;
    };
    std::shared_ptr<State> m_state;
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

} // namespace kv
