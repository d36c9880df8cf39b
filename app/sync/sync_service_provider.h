#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"
#include "sync/sync_service.h"

#include <memory>

namespace kv {

// The sync service as shared state: its status follows the settings map; the service itself
// lives as long as the provider (disposing the provider stops the timer).
class KV_APP_EXPORT SyncServiceNotifier : public Notifier<SyncStatus> {
public:
    ~SyncServiceNotifier() override;
    // A run now, unless one is under way (the settings dialog's "sync now").
    QCoro::Task<> syncNow();
    [[nodiscard]] SyncService *service() const { return m_service.get(); }

protected:
    SyncStatus build(Ref ref) override;

private:
    std::unique_ptr<SyncService> m_service;
    bool m_building = false;
};

extern KV_APP_EXPORT const NotifierProvider<SyncServiceNotifier> syncServiceProvider;

} // namespace kv
