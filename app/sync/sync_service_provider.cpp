/*
 * Keeps one SyncService across rebuilds, feeds it the settings map and publishes its status as
 * provider state. The first build creates the service and connects its signals; later builds reuse
 * it. Status reaches readers as build()'s return value or, between builds, through statusChanged.
 */
#include "sync/sync_service_provider.h"

#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/platform/native_bridge.h"
#include "core/state/profile_providers.h"

#include <QPointer>

namespace kv {

SyncServiceNotifier::~SyncServiceNotifier() = default;

QCoro::Task<> SyncServiceNotifier::syncNow()
{
    if (m_service)
        co_await m_service->syncNow();
}

SyncStatus SyncServiceNotifier::build(Ref ref)
{
    if (!m_service) {
        SyncService::Dependencies deps;
        deps.db = ref.read(databaseProvider);
        deps.bridge = ref.read(nativeBridgeProvider);
        deps.secrets = ref.read(secretStoreProvider);
        std::shared_ptr<AttachmentService> attachments = ref.read(attachmentServiceProvider);
        deps.attachmentsDir = [attachments] { return attachments->rootDir(); };
        m_service = std::make_unique<SyncService>(std::move(deps));
        QObject::connect(m_service.get(), &SyncService::statusChanged, m_service.get(), [this] {
            if (!m_building)
                setState(m_service->status());
        });
        // Rows from another machine may have added, changed or removed profiles.
        QObject::connect(m_service.get(), &SyncService::rowsReceived, m_service.get(),
                         [] { profilesProvider.invalidate(); });
    }
    // The service may be gone before the dispose callback runs, hence a QPointer and not a raw
    // pointer.
    QPointer<SyncService> service(m_service.get());
    ref.onDispose([service] {
        if (service)
            service->stopTimer();
    });
    const AsyncValue<SettingsMap> map = ref.watch(settingsMapProvider);
    if (!map.hasValue())
        return m_service->status();
    // A statusChanged emitted inside settingsChanged() must not reach setState() while the state
    // is still being built; the status returned below already includes it.
    m_building = true;
    m_service->settingsChanged(*map.valueOrNull());
    m_building = false;
    return m_service->status();
}

const NotifierProvider<SyncServiceNotifier> syncServiceProvider{QStringLiteral("syncServiceProvider")};

} // namespace kv
