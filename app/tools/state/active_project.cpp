/*
 * Works out the open conversation's project folder, moving from conversation id to its row to its
 * bookmark. The id and the row are watched, so a switch of conversation or a changed row runs the
 * lookup again.
 */
#include "tools/state/active_project.h"

#include "core/state/conversation_providers.h"
#include "core/platform/native_bridge.h"

namespace kv {

const FutureProvider<std::optional<QString>> activeProjectRootProvider{
    [](Ref ref) -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> id = ref.watch(activeConversationIdProvider);
        if (!id)
            co_return std::nullopt;
        const auto conversation = ref.watch(conversationProvider(*id));
        // A row still loading, failed or absent gives no folder for now; the watch above brings a
        // new run when it arrives.
        if (!conversation.hasValue() || !*conversation.valueOrNull())
            co_return std::nullopt;
        const Conversation &row = **conversation.valueOrNull();
        if (!row.projectPath)
            co_return std::nullopt;
        const std::optional<QString> path = row.projectPath;
        // An empty bookmark, as the settings dialog stores it, is no bookmark.
        if (!row.projectBookmark || row.projectBookmark->isEmpty())
            co_return path;
        const auto bridge = ref.read(nativeBridgeProvider);
        const std::optional<QString> resolved = co_await bridge->resolveBookmark(*row.projectBookmark);
        // A bookmark the host cannot resolve falls back to the stored path.
        co_return resolved ? resolved : path;
    },
    QStringLiteral("activeProjectRootProvider")};

} // namespace kv
