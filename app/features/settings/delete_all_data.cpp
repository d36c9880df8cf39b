/*
 * Wipes the app's local state in a fixed order, as a coroutine: the names of the secrets are
 * gathered first, then the secrets are removed, the tables emptied, the shells disposed of and the
 * folders cleared. The order matters because the names are built from rows and a setting that the
 * wipe takes away. The folder work is blocking, so it goes to a worker pool. A failure travels as
 * an exception, which the second entry point turns into false.
 */
#include "features/settings/delete_all_data.h"

#include "core/async/work_pool.h"
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "features/terminal/terminal_registry.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

namespace kv {

namespace {

// The first value of a watched query.
template <typename T>
QCoro::Task<T> firstValue(LiveQueryPtr<T> query)
{
    // Waits only when nothing has been delivered yet: a query that already has its value may not
    // signal again, and the wait would then not end.
    if (query->deliveries() == 0)
        co_await qCoro(query.get(), &LiveQueryBase::updated);
    // Both callers run before the first removal, so a query that fails ends the whole operation
    // with everything still in place.
    if (query->hasError())
        std::rethrow_exception(query->error());
    co_return query->value().value_or(T());
}

// The ids of "db.connections": objects of a JSON array, an id by its text form.
QStringList connectionIds(const QString &stored)
{
    QStringList ids;
    // With exceptions switched off, malformed or empty text parses to a discarded value, which is
    // not an array and so gives no ids.
    const auto json = nlohmann::json::parse(stored.toStdString(), nullptr, false);
    if (!json.is_array())
        return ids;
    for (const auto &item : json) {
        if (!item.is_object() || !item.contains("id"))
            continue;
        const auto &id = item["id"];
        // A numeric id 7 becomes "7"; a string id is taken directly because dump() would put
        // quotes around it.
        ids << QString::fromStdString(id.is_string() ? id.get<std::string>() : id.dump());
    }
    return ids;
}

// Empties folder; with recreate it stays, empty. Blocking: runs on the worker pool.
bool clearFolder(const QString &folder, bool recreate)
{
    QDir dir(folder);
    // A folder that does not exist counts as cleared.
    if (dir.exists() && !dir.removeRecursively())
        return false;
    return !recreate || QDir().mkpath(folder);
}

} // namespace

QCoro::Task<> deleteAllData()
{
    const auto db = databaseProvider.read();
    const auto secrets = secretStoreProvider.read();

    QStringList items;
    const QList<Profile> profiles = co_await firstValue(db->watchProfiles());
    for (const Profile &p : profiles)
        items << SecretStore::profileKeyName(p.id);
    items << SecretStore::providerKeyName(QStringLiteral("brave")) << SecretStore::providerKeyName(QStringLiteral("tavily"));
    const QList<Server> servers = co_await firstValue(db->watchServers());
    for (const Server &s : servers)
        items << SecretStore::serverTokenName(s.id);
    const std::optional<QString> connections = co_await db->getSetting(QStringLiteral("db.connections"));
    for (const QString &id : connectionIds(connections.value_or(QString())))
        items << QStringLiteral("db.") + id + QStringLiteral(".password");
    for (const QString &item : items)
        co_await secrets->remove(item);
    // Then whatever no setting names any more: a password of a replaced connection, a key of a removed profile.
    co_await secrets->removeAll();

    co_await db->wipeAll();
    // Every chat is gone, and with it every chat's shell.
    terminalRegistryProvider.notifier().disposeAll();

    const QString attachments = attachmentServiceProvider.read()->rootDir();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The paths are captured by copy because this runs on another thread. The chain stops at the
    // first folder that fails and returns its path; an empty result means success.
    const auto clearAll = [attachments, data] {
        QString failed;
        if (!clearFolder(attachments, true))
            failed = attachments;
        else if (!data.isEmpty() && !clearFolder(data + QStringLiteral("/tool-logs"), false))
            failed = data + QStringLiteral("/tool-logs");
        else if (!data.isEmpty() && !clearFolder(data + QStringLiteral("/notes"), false))
            failed = data + QStringLiteral("/notes");
        return failed;
    };
    const QString failed = co_await QtConcurrent::run(toolPool(), clearAll);
    if (!failed.isEmpty())
        throw std::runtime_error(("Could not empty " + failed).toStdString());

    activeConversationIdProvider.notifier().setState(std::nullopt);
    activeProfileIdProvider.invalidate();
}

QCoro::Task<bool> deleteAllDataCompleted()
{
    // The await has to be inside the try, since that is where the coroutine's exception is
    // rethrown.
    try {
        co_await deleteAllData();
    } catch (const std::exception &) {
        co_return false;
    }
    co_return true;
}

} // namespace kv
