#pragma once
#include "core/providers/providers.h"
#include "data/app_settings.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>

namespace kv {

// Sidebar widths in logical pixels.
inline constexpr double kSidebarDefaultWidth = 260;
inline constexpr double kSidebarMinWidth = 200;
inline constexpr double kSidebarMaxWidth = 460;

// Whether the sidebar is shown: "ui.sidebarVisible" is anything but "0".
class KV_APP_EXPORT SidebarVisible : public Notifier<bool> {
public:
    // Changes the screen at once, then stores "1" or "0"; a failed write reaches the caller.
    QCoro::Task<> set(bool visible);
    QCoro::Task<> toggle();

protected:
    bool build(Ref ref) override;
};
extern KV_APP_EXPORT const NotifierProvider<SidebarVisible> sidebarVisibleProvider;

// The stored sidebar width: "ui.sidebarWidth" as a number, 260 when missing or not a number,
// held to 200..460.
[[nodiscard]] KV_APP_EXPORT double sidebarWidthFrom(const SettingsMap &map);

// Stores a dragged sidebar width, rounded half away from zero; a failed write reaches the caller.
KV_APP_EXPORT QCoro::Task<> storeSidebarWidth(double width);

// Stores this build's disclaimer version as accepted; false when the store refused.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> storeDisclaimerAcceptance();

} // namespace kv
