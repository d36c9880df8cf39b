/*
 * Turns blocking SQL connections into awaitable ones. DbDriver::open picks a backend from
 * config.driver, runs its opener on a fresh DbWorker and passes worker and connection to a
 * ThreadedDbDriver. Statements go through run, which lists a job in m_jobs until it is answered
 * and stamps m_lastUse when it ends; cancelAll and idleFor read that state. close cancels what is
 * pending, closes the connection on the same worker thread and stops the worker; a driver dropped
 * without close leaves the closing to its destructor.
 */
#include "tools/db/db_driver.h"

#include "core/platform/module_loader.h"
#include "tools/db/db_connection.h"
#include "tools/db/sqlite_driver.h"
#include "tools/off_thread.h"

#include <chrono>

namespace kv {

namespace {

// Steady clock: setting the system time cannot make a connection look idle or fresh.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opens a connection through the driver module, loading it (and its client library) on first use.
std::shared_ptr<DbConnection> openThroughModule(const char *module, const char *entry, const QString &client,
                                                const DbConnectionConfig &config, const QString &password)
{
    const ModuleEntry opener = loadModuleEntry(module, entry);
    if (!opener.address)
        throw DbError(QStringLiteral("the %1 client library could not be loaded: %2").arg(client, opener.error));
    // The loader hands back an untyped address, so the module's entry must have exactly the
    // DbConnectionOpen signature; the cast cannot check it.
    return std::shared_ptr<DbConnection>(reinterpret_cast<DbConnectionOpen *>(opener.address)(config, password));
}

} // namespace

DbDriver::~DbDriver() = default;

void DbDriver::cancel(std::shared_ptr<DbJob>) {}

void DbDriver::cancelAll() {}

QCoro::Task<bool> DbDriver::alive()
{
    co_return true;
}

// Zero means in use just now, so the pool reuses such a driver without asking alive() while its
// check threshold is above zero.
std::chrono::milliseconds DbDriver::idleFor() const
{
    return std::chrono::milliseconds(0);
}

QCoro::Task<std::shared_ptr<DbDriver>> DbDriver::open(DbConnectionConfig config, QString password,
                                                      std::optional<QString> projectRoot)
{
    std::function<std::shared_ptr<DbConnection>()> opener;
    if (config.driver == QLatin1String("mysql")) {
        opener = [config, password] {
            return openThroughModule(kMySqlModule, kMySqlOpenEntry, QStringLiteral("MySQL"), config, password);
        };
    } else if (config.driver == QLatin1String("postgres")) {
        opener = [config, password] {
            return openThroughModule(kPostgresModule, kPostgresOpenEntry, QStringLiteral("PostgreSQL"), config,
                                     password);
        };
    } else if (config.driver == QLatin1String("sqlite")) {
        const auto file = config.resolvedFile(projectRoot);
        if (!file)
            throw DbStateError(QStringLiteral("sqlite connection has no file"));
        opener = [path = *file] { return std::shared_ptr<DbConnection>(SqliteDriver::open(path)); };
    } else {
        throw DbStateError(QStringLiteral("unknown driver ") + config.driver);
    }
    auto worker = std::make_unique<DbWorker>();
    // The open blocks (DNS, TLS, login), so it runs on the connection's own thread as well.
    std::shared_ptr<DbConnection> connection = co_await worker->run(opener);
    co_return std::make_shared<ThreadedDbDriver>(std::move(worker), std::move(connection));
}

ThreadedDbDriver::ThreadedDbDriver(std::unique_ptr<DbWorker> worker, std::shared_ptr<DbConnection> connection)
    : m_worker(std::move(worker)), m_connection(std::move(connection)),
      m_lastUse(std::make_shared<std::atomic<qint64>>(nowMs()))
{
}

ThreadedDbDriver::~ThreadedDbDriver()
{
    if (!m_closed) {
        // Closed on its own thread after whatever still runs there; nothing here waits for it.
        auto connection = m_connection;
        // The task holds the connection and not the driver, which may be gone by the time it runs.
        m_worker->finish([connection] { connection->close(); });
    }
}

template <typename F>
QCoro::Task<std::invoke_result_t<F>> ThreadedDbDriver::run(F work, std::shared_ptr<DbJob> job)
{
    // A job is made even when the caller gave none, so that cancelAll and idleFor see the
    // statement.
    if (!job)
        job = DbJob::create();
    m_jobs.append(job);
    auto lastUse = m_lastUse;
    // Runs on the worker thread and stamps the moment the work ends. It holds the counter, not
    // this, because the work may outlast the driver. When the work throws, the catch below stamps
    // instead.
    const auto stamped = [work = std::move(work), lastUse]() mutable {
        auto value = work();
        lastUse->store(nowMs());
        return value;
    };
    try {
        auto value = co_await m_worker->run(stamped, job);
        m_jobs.removeOne(job);
        co_return value;
    } catch (...) {
        m_jobs.removeOne(job);
        lastUse->store(nowMs());
        throw;
    }
}

QCoro::Task<QueryResult> ThreadedDbDriver::query(QString sql, std::optional<int> maxRows, std::shared_ptr<DbJob> job)
{
    // The closure shares ownership, so the connection stays valid for a statement still queued or
    // running when the driver goes away.
    auto connection = m_connection;
    const auto work = [connection, sql, maxRows] { return connection->query(sql, maxRows); };
    co_return co_await run(work, job);
}

QCoro::Task<qint64> ThreadedDbDriver::execute(QString sql, std::shared_ptr<DbJob> job)
{
    auto connection = m_connection;
    const auto work = [connection, sql] { return connection->execute(sql); };
    co_return co_await run(work, job);
}

QCoro::Task<QList<TableEntry>> ThreadedDbDriver::tables(std::shared_ptr<DbJob> job)
{
    auto connection = m_connection;
    const auto work = [connection] { return connection->tables(); };
    co_return co_await run(work, job);
}

QCoro::Task<std::optional<TableSchema>> ThreadedDbDriver::describe(QString table, std::shared_ptr<DbJob> job)
{
    auto connection = m_connection;
    const auto work = [connection, table] { return connection->describe(table); };
    co_return co_await run(work, job);
}

// Goes straight to the worker, past run: a ping is not stamped as use, so idleFor keeps counting
// from the last statement.
QCoro::Task<bool> ThreadedDbDriver::alive()
{
    auto connection = m_connection;
    const auto work = [connection] { return connection->alive(); };
    co_return co_await m_worker->run(work);
}

std::chrono::milliseconds ThreadedDbDriver::idleFor() const
{
    if (!m_jobs.isEmpty())
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(nowMs() - m_lastUse->load());
}

void ThreadedDbDriver::cancelOnServer()
{
    // PQcancel and MySQL's KILL QUERY talk to the server: off the event loop.
    auto connection = m_connection;
    const auto work = [connection] {
        // The worker thread may be inside a statement on the same object, so a connection's
        // cancel() must allow that.
        connection->cancel();
        return true;
    };
    (void)runOffThread(work);
}

void ThreadedDbDriver::cancel(std::shared_ptr<DbJob> job)
{
    if (!job || m_worker->dropQueued(job))
        return;
    // A job that has ended is neither queued nor running and is left alone; a cancel sent for it
    // could hit the next statement.
    if (m_worker->isRunning(job))
        cancelOnServer();
}

void ThreadedDbDriver::cancelAll()
{
    bool running = false;
    for (const auto &job : m_jobs) {
        if (!m_worker->dropQueued(job))
            running = running || m_worker->isRunning(job);
    }
    // One request is enough: the single worker thread has at most one statement running.
    if (running)
        cancelOnServer();
}

QCoro::Task<> ThreadedDbDriver::close()
{
    if (m_closed)
        co_return;
    // Set before the first await, so a second close returns at once and the destructor queues no
    // further closing.
    m_closed = true;
    cancelAll();
    auto connection = m_connection;
    const auto closer = [connection] {
        connection->close();
        return true;
    };
    (void)co_await m_worker->run(closer);
    m_worker->stop();
}

} // namespace kv
