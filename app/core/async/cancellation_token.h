#pragma once
#include "kv_export.h"

#include <functional>
#include <memory>
#include <vector>

namespace kv {

// A flag that one side sets once and the other side listens for. Shared by reference
// (std::shared_ptr) between whoever created it and the running tool.
class KV_APP_EXPORT CancellationToken {
public:
    using Listener = std::function<void()>;
    using Remover = std::function<void()>;

    CancellationToken();

    [[nodiscard]] static std::shared_ptr<CancellationToken> create();

    [[nodiscard]] bool cancelled() const { return m_state->cancelled; }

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
        bool cancelled = false;
        quint64 nextId = 1;
        std::vector<Entry> listeners;
    };
    std::shared_ptr<State> m_state;
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

} // namespace kv
