#pragma once
#include "kv_export.h"
#include "core/client/model_info.h"
#include "core/providers/providers.h"
#include "core/client/server_types.h"
#include "data/records.h"

#include <QList>
#include <memory>

namespace kv {

class AppDatabase;
class OpenAiClient;

// A profile's model client; none when there is no such profile. Built again only when the
// profile's base URL or effective server type changes.
extern KV_APP_EXPORT const FutureProviderFamily<std::shared_ptr<OpenAiClient>> clientProvider;
// A profile's model list; empty without a client. Starts server-type detection for auto profiles.
extern KV_APP_EXPORT const FutureProviderFamily<QList<ModelInfo>> modelsProvider;
// The profile's model list from modelsProvider, waiting while it loads; empty when it failed.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QList<ModelInfo>> modelsOrEmpty(QString profileId);

// The profile's server type, or the detected one when it is set to auto.
[[nodiscard]] KV_APP_EXPORT ServerType effectiveServerType(const Profile &profile);

// Finds an auto profile's server type from its model list, else by probing, and stores it.
// At most one detection per profile runs at a time. Never fails.
KV_APP_EXPORT QCoro::Task<> detectServerType(std::shared_ptr<AppDatabase> db, QString profileId,
                                             std::shared_ptr<OpenAiClient> client, QList<ModelInfo> models);

} // namespace kv
