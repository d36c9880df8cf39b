/*
 * Reads and changes the stored list of SQL connections and keeps three places in step: the list in
 * the settings, the passwords in the secret store and the open sessions in the shared pool.
 * Changes read the whole list, edit the copy and write it back through store(), which also makes
 * the tool registry rebuild. Trying out a connection uses a private pool and a time limit instead.
 * Ordinary failures come back as a bool, a flag or a status text, so callers need not catch them.
 */
#include "features/settings/database_connections.h"

#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "tools/state/tool_providers.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>
#include "data/row_id.h"

namespace kv {

namespace {

// The timeout message in test() spells this number out, so change both together.
constexpr std::chrono::seconds kOpenLimit{15};

// The open of one test, raced against its time limit; whichever comes first fires done.
struct TestOpen {
    // Stays null until the open succeeds; read it only after finished is set and error is found
    // empty.
    std::shared_ptr<DbDriver> driver;
    std::exception_ptr error;
    // Set on success and on failure alike; it says only that the open has ended.
    bool finished = false;
    // Set by test() when it stops waiting, which leaves closing the pool to openInto().
    bool abandoned = false;
};

// Nobody awaits this task, and it may outlive test() when the server is slow. It therefore takes
// its arguments by value and shares the pool and state, while the timer, which lives inside
// test(), is held by a QPointer.
QCoro::Task<> openInto(std::shared_ptr<DbPool> pool, DbConnectionConfig config, QString password,
                       std::optional<QString> root, std::shared_ptr<TestOpen> state, QPointer<QTimer> done)
{
    try {
        state->driver = co_await pool->acquire(config, password, root);
    } catch (...) {
        // An exception leaving an unawaited task would reach no one, so it is kept for test() to
        // rethrow.
        state->error = std::current_exception();
    }
    state->finished = true;
    if (state->abandoned) {
        co_await pool->closeAll(); // the test gave up waiting; nothing of it stays open
        co_return;
    }
    // Restarting the timer at zero ends the wait in test() at once instead of after the full
    // limit. The pointer is null if the timer is already gone.
    if (done)
        done->start(0);
}

} // namespace

// Yields an empty list while the settings map has no value.
QList<DbConnectionConfig> DatabaseConnections::stored()
{
    return DbConnectionConfig::listFrom(settingsMapProvider.read().valueOr({}));
}

QCoro::Task<bool> DatabaseConnections::store(QList<DbConnectionConfig> list)
{
    try {
        co_await databaseProvider.read()->setSetting(DbKeys::connections, DbConnectionConfig::encodeList(list));
    } catch (const std::exception &) {
        co_return false;
    }
    // Only after a successful write, so the tools are rebuilt from the new list; a failed write
    // leaves the registry as it was.
    toolRegistryProvider.invalidate();
    co_return true;
}

QCoro::Task<> DatabaseConnections::save(DbConnectionConfig config)
{
    // Replaces by id and appends, so an edited connection moves to the end of the list and a new
    // one takes the same path.
    QList<DbConnectionConfig> list = stored();
    list.removeIf([&](const DbConnectionConfig &c) { return c.id == config.id; });
    list.append(config);
    (void)co_await store(list);
    // No tool may go on using a session opened with the old host, database or user.
    co_await dbPool().releaseConnection(config.id);
}

QCoro::Task<bool> DatabaseConnections::storePassword(QString connectionId, QString password)
{
    try {
        co_await secretStoreProvider.read()->write(DbKeys::password(connectionId), password);
    } catch (const std::exception &) {
        co_return false;
    }
    co_return true;
}

// The password goes first, then the list entry, then the open sessions, each found by the
// connection's id.
QCoro::Task<> DatabaseConnections::remove(DbConnectionConfig config)
{
    try {
        co_await secretStoreProvider.read()->remove(DbKeys::password(config.id));
    } catch (const std::exception &) {
        // a keyring that fails leaves the item; the connection still goes
    }
    QList<DbConnectionConfig> list = stored();
    list.removeIf([&](const DbConnectionConfig &c) { return c.id == config.id; });
    (void)co_await store(list);
    co_await dbPool().releaseConnection(config.id);
}

QCoro::Task<QString> DatabaseConnections::test(DbConnectionConfig config, std::optional<QString> projectRoot)
{
    // A pool of its own, so the tools' sessions are not touched; always closed at the end.
    auto pool = std::make_shared<DbPool>(std::chrono::seconds(1));
    QString password;
    // SQLite opens a file and takes no password, so the secret store is not asked. For other
    // drivers a missing or unreadable password becomes an empty one and the attempt still goes on.
    if (config.driver != QLatin1String("sqlite")) {
        try {
            password = (co_await secretStoreProvider.read()->read(DbKeys::password(config.id))).value_or(QString());
        } catch (const std::exception &) {
            password.clear();
        }
    }
    QString status;
    try {
        QTimer limit;
        limit.setSingleShot(true);
        limit.start(kOpenLimit);
        auto state = std::make_shared<TestOpen>();
        (void)openInto(pool, config, password, projectRoot, state, QPointer<QTimer>(&limit));
        // A QCoro task starts running when it is called, so the open may already have ended here
        // and then there is nothing to wait for.
        if (!state->finished)
            co_await limit;
        if (!state->finished) {
            // Must be set before leaving, because openInto() checks it when the late open finally
            // ends.
            state->abandoned = true;
            throw std::runtime_error("Timed out after 15 seconds while connecting.");
        }
        if (state->error)
            std::rethrow_exception(state->error);
        const QList<TableEntry> tables = co_await state->driver->tables();
        status = config.name + QStringLiteral(": connected, ") + QString::number(tables.size())
            + QStringLiteral(" tables.");
    } catch (const std::exception &e) {
        QString text = QString::fromUtf8(e.what());
        // Cuts the first "Exception: ", 11 characters long, out of the message: "Exception:
        // refused" is shown as "refused".
        const qsizetype at = text.indexOf(QLatin1String("Exception: "));
        if (at >= 0)
            text.remove(at, 11);
        status = config.name + QStringLiteral(": ") + text;
    }
    // Stands after the catch block so that it runs on success and failure alike; C++ does not
    // allow co_await inside a handler.
    co_await pool->closeAll();
    co_return status;
}

QCoro::Task<DatabaseConnections::EnvDetection> DatabaseConnections::detect(QString projectRoot)
{
    EnvDetection out;
    try {
        out.found = co_await DbEnvDetector::fromProject(projectRoot, newRowId());
        // Reached only if reading did not throw, so callers can tell "no connection found" from
        // "could not read".
        out.readable = true;
    } catch (const std::exception &) {
    }
    co_return out;
}

QCoro::Task<bool> DatabaseConnections::adopt(DetectedDbConnection found)
{
    // The password is written first: if that fails, the list and the old connection are still
    // untouched.
    try {
        co_await secretStoreProvider.read()->write(DbKeys::password(found.config.id), found.password);
    } catch (const std::exception &) {
        co_return false;
    }
    QList<DbConnectionConfig> list = stored();
    QStringList replaced;
    for (const DbConnectionConfig &c : list) {
        // Matches on project and name because a detected connection carries a new id. The old ids
        // are collected before removal, since the sessions and passwords below are looked up by
        // them.
        if (c.projectPath == found.config.projectPath && c.name == found.config.name)
            replaced << c.id;
    }
    list.removeIf([&](const DbConnectionConfig &c) { return replaced.contains(c.id); });
    list.append(found.config);
    (void)co_await store(list);
    // The replaced connection's open sessions and its stored password go with it.
    for (const QString &id : replaced) {
        co_await dbPool().releaseConnection(id);
        try {
            co_await secretStoreProvider.read()->remove(DbKeys::password(id));
        } catch (const std::exception &) {
            // Left behind only until Delete all data, which removes every item of the program.
        }
    }
    co_return true;
}

} // namespace kv
