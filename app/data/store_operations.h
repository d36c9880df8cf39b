#pragma once
#include "data/db_context.h"
#include "data/records.h"
#include "kv_export.h"

#include <optional>

// Worker-side operations that other operations (and jobs of other subsystems) compose inside
// their own transaction.
namespace kv::store {

[[nodiscard]] KV_APP_EXPORT std::optional<Profile> heirOfProfile(DbContext &ctx, const QString &id);
KV_APP_EXPORT void releaseProfileChats(DbContext &ctx, const QString &id);
// Removes the conversation with the agent steps and runs that refer to it, its messages'
// attachment rows and its messages.
KV_APP_EXPORT void deleteConversation(DbContext &ctx, const QString &id);
[[nodiscard]] KV_APP_EXPORT qint64 nextSeq(DbContext &ctx, const QString &conversationId);
[[nodiscard]] KV_APP_EXPORT std::optional<QString> getSetting(DbContext &ctx, const QString &key);

} // namespace kv::store
