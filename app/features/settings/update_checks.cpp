/*
 * Each call goes through the native bridge and ends by asking the host for its state, so callers
 * show what the host holds and not what they requested. A request that throws a std::exception
 * still leads to that last question.
 */
#include "features/settings/update_checks.h"


#include <QCoro/QCoroTimer>
#include <QTimer>

namespace kv {

QCoro::Task<std::optional<UpdaterState>> UpdateChecks::state()
{
    try {
        const auto bridge = nativeBridgeProvider.read();
        co_return co_await bridge->updaterState();
    } catch (const std::exception &) {
        co_return std::nullopt; // an answer that cannot be read counts as no updater
    }
}

QCoro::Task<std::optional<UpdaterState>> UpdateChecks::setAutomatic(bool enabled)
{
    try {
        co_await nativeBridgeProvider.read()->setAutomaticUpdateChecks(enabled);
    } catch (const std::exception &) {
    }
    co_return co_await state();
}

QCoro::Task<std::optional<UpdaterState>> UpdateChecks::checkNow()
{
    try {
        co_await nativeBridgeProvider.read()->checkForUpdates();
    } catch (const std::exception &) {
    }
    // Waits two seconds without blocking the event loop, after a failed request too.
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(2000);
    co_await pause;
    co_return co_await state();
}

} // namespace kv
