/*
 * Starts writes and deletes of stored settings that run on by themselves: each public function
 * launches a coroutine, drops its task and returns, and a database exception ends inside the
 * coroutine.
 */
#include "features/settings/settings_writes.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kv {

namespace {

// Takes its arguments by value because the coroutine can outlive the caller's strings. No value
// means the key is deleted.
QCoro::Task<> writeNow(QString key, std::optional<QString> value)
{
    // A failed write changes nothing: the controls keep showing what the store holds.
    try {
        const auto db = databaseProvider.read();
        if (value)
            co_await db->setSetting(std::move(key), std::move(*value));
        else
            (void)co_await db->deleteSetting(std::move(key));
    } catch (const std::exception &) {
    }
}

QCoro::Task<> removeWithPrefix(QString prefix)
{
    try {
        (void)co_await databaseProvider.read()->deleteSettingsWithPrefix(std::move(prefix));
    } catch (const std::exception &) {
    }
}

} // namespace

void writeSetting(const QString &key, const QString &value)
{
    (void)writeNow(key, value);
}

void removeSetting(const QString &key)
{
    (void)writeNow(key, std::nullopt);
}

void removeSettingsWithPrefix(const QString &prefix)
{
    (void)removeWithPrefix(prefix);
}

} // namespace kv
