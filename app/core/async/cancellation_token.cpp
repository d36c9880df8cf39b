#include "core/async/cancellation_token.h"

#include <algorithm>

namespace kv {

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

std::shared_ptr<CancellationToken> CancellationToken::create()
{
    return std::make_shared<CancellationToken>();
}

void CancellationToken::cancel()
{
    if (m_state->cancelled.exchange(true))
        return;
    // A copy, so that a listener may remove itself (or others) while we walk.
    const std::vector<Entry> snapshot = m_state->listeners;
    auto keep = m_state; // a listener may drop the last reference to the token
    for (const Entry &e : snapshot) {
        if (e.listener)
            e.listener();
    }
}

CancellationToken::Remover CancellationToken::onCancel(Listener listener)
{
    if (m_state->cancelled) {
        if (listener)
            listener();
        return [] {};
    }
    const quint64 id = m_state->nextId++;
    m_state->listeners.push_back(Entry{id, std::move(listener)});
    std::weak_ptr<State> weak = m_state;
    return [weak, id] {
        if (auto state = weak.lock()) {
            auto &list = state->listeners;
            list.erase(std::remove_if(list.begin(), list.end(), [id](const Entry &e) { return e.id == id; }),
                       list.end());
        }
    };
}

} // namespace kv
