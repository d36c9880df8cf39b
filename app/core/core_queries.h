#pragma once
#include "data/app_database.h"
#include "features/settings/app_settings.h"

#include <QCoro/QCoroTask>

#include <optional>

// The store reads and writes the core providers stand on: settings, profiles, the open conversation.
namespace kv::core_queries {

[[nodiscard]] LiveQueryPtr<SettingsMap> watchAllSettings(AppDatabase &db);
[[nodiscard]] QCoro::Task<std::optional<QString>> getSetting(std::shared_ptr<AppDatabase> db, QString key);
[[nodiscard]] QCoro::Task<> setSetting(std::shared_ptr<AppDatabase> db, QString key, QString value);

// All profiles by sort order, then creation time.
[[nodiscard]] LiveQueryPtr<QList<Profile>> watchProfiles(AppDatabase &db);
// Only the detected type changes (updated_at stays).
[[nodiscard]] QCoro::Task<> setDetectedType(std::shared_ptr<AppDatabase> db, QString profileId,
                                            std::optional<QString> type);

// One conversation row, or none.
[[nodiscard]] LiveQueryPtr<std::optional<Conversation>> watchConversation(AppDatabase &db, QString id);

} // namespace kv::core_queries
