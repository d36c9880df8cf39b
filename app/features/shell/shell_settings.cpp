#include "features/shell/shell_settings.h"

#include "core/state/app_providers.h"
#include "core/state/disclaimer_policy.h"
#include "data/app_database.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

const QString kVisibleKey = QStringLiteral("ui.sidebarVisible");
const QString kWidthKey = QStringLiteral("ui.sidebarWidth");

} // namespace

bool SidebarVisible::build(Ref ref)
{
    const AsyncValue<SettingsMap> map = ref.watch(settingsMapProvider);
    return map.valueOr({}).value(kVisibleKey) != QLatin1String("0");
}

QCoro::Task<> SidebarVisible::set(bool visible)
{
    setState(visible);
    const auto db = ref().read(databaseProvider);
    co_await db->setSetting(kVisibleKey, visible ? QStringLiteral("1") : QStringLiteral("0"));
}

QCoro::Task<> SidebarVisible::toggle()
{
    return set(!state());
}

const NotifierProvider<SidebarVisible> sidebarVisibleProvider{QStringLiteral("sidebarVisibleProvider")};

double sidebarWidthFrom(const SettingsMap &map)
{
    bool ok = false;
    double width = map.value(kWidthKey).toDouble(&ok);
    if (!ok || std::isnan(width))
        width = kSidebarDefaultWidth;
    return std::clamp(width, kSidebarMinWidth, kSidebarMaxWidth);
}

QCoro::Task<> storeSidebarWidth(double width)
{
    const QString value = QString::number(static_cast<qint64>(std::round(width)));
    const auto db = databaseProvider.read();
    co_await db->setSetting(kWidthKey, value);
}

QCoro::Task<bool> storeDisclaimerAcceptance()
{
    try {
        const auto db = databaseProvider.read();
        co_await db->setSetting(QLatin1String(kDisclaimerAcceptedKey), QString::number(kDisclaimerVersion));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

} // namespace kv
