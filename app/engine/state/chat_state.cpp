/*
 * Builds the next ChatState by copying the current one and moving in just the members the change
 * set carries, so the existing value stays untouched.
 */
#include "engine/state/chat_state.h"

namespace kv {

ChatState ChatState::copyWith(ChatStateChanges c) const
{
    ChatState s = *this;
    if (c.runningTools)
        s.runningTools = std::move(*c.runningTools);
    if (c.live)
        s.live = std::move(*c.live);
    if (c.streamingByConversation)
        s.streamingByConversation = std::move(*c.streamingByConversation);
    if (c.pending)
        s.pending = std::move(*c.pending);
    // The clear flag wins over a new text; it is needed because an unset attachError already means
    // keep the old one.
    if (c.clearAttachError)
        s.attachError.reset();
    else if (c.attachError)
        s.attachError = std::move(c.attachError);
    if (c.modelLoading)
        s.modelLoading = std::move(*c.modelLoading);
    if (c.compacting)
        s.compacting = std::move(*c.compacting);
    if (c.clearCompactionError)
        s.compactionError.reset();
    else if (c.compactionError)
        s.compactionError = std::move(c.compactionError);
    if (c.busy)
        s.busy = std::move(*c.busy);
    return s;
}

} // namespace kv
