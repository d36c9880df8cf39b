/*
 * Reads one profile or conversation row from the app database and turns a std::exception thrown by
 * the read into an empty optional, so the caller has a single absent case to check.
 */
#include "features/chat/header/header_lookups.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

QCoro::Task<std::optional<Profile>> HeaderLookups::profile(QString profileId)
{
    try {
        co_return co_await databaseProvider.read()->getProfile(profileId);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<Conversation>> HeaderLookups::conversation(QString conversationId)
{
    try {
        co_return co_await databaseProvider.read()->getConversation(conversationId);
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace kv
