/*
 * Keeps open drivers for reuse, keyed by connection id, folder and a hash of settings and
 * password. acquire returns a pooled driver, joins an open already under way for the key, or
 * starts one through openFor, which stores the result with add. m_entries holds the finished
 * drivers and m_opening those in progress, so releasing has to deal with both. m_alive is a shared
 * flag by which a resumed coroutine can tell whether the pool still exists.
 */
#include "tools/db/db_pool.h"

#include "core/client/tool_args.h"
#include "tools/db/db_driver.h"

#include <QCryptographicHash>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

namespace kv {

struct DbPool::Entry {
    std::shared_ptr<DbDriver> driver;
    std::unique_ptr<QTimer> idle;
};

// Shared by the call that opens and those waiting on it: once done is finished, each reads either
// the failure or the driver.
struct DbPool::Opening {
    QPromise<void> done;
    std::shared_ptr<DbDriver> driver;
    std::exception_ptr failure;
    bool dropped = false; // released while it opened
};

DbPool::DbPool(std::chrono::milliseconds idle, Opener opener, std::chrono::milliseconds checkAfter)
    : m_idle(idle), m_checkAfter(checkAfter), m_opener(opener ? std::move(opener) : Opener(&DbDriver::open)), m_alive(std::make_shared<bool>(true))
{
}

DbPool::~DbPool()
{
    *m_alive = false;
}

QString DbPool::keyOf(const DbConnectionConfig &config, const QString &password,
                      const std::optional<QString> &projectRoot)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::fromStdString(dumpJson(config.toJson())));
    hash.addData(QByteArrayView("\n", 1));
    hash.addData(password.toUtf8());
    // Id and root stay in plain text at the front because the prefix matches below rely on them.
    // Example: id "a1" without a root gives a1|null| followed by 64 hex digits.
    return config.id + QLatin1Char('|') + projectRoot.value_or(QStringLiteral("null")) + QLatin1Char('|')
        + QString::fromLatin1(hash.result().toHex());
}

void DbPool::add(const QString &key, std::shared_ptr<DbDriver> driver, std::chrono::milliseconds idle)
{
    // A QCoro task starts running at once, so release has taken the old entry out before the
    // insert below; otherwise it would remove the new one. Adding the same driver again only
    // replaces its entry and timer.
    if (auto old = m_entries.value(key); old && old->driver != driver)
        (void)release(key);
    auto entry = std::make_shared<Entry>();
    entry->driver = std::move(driver);
    entry->idle = std::make_unique<QTimer>();
    entry->idle->setSingleShot(true);
    entry->idle->setInterval(idle);
    const QString k = key;
    // The entry owns the timer, which is also the context object, so the callback cannot fire once
    // the entry is gone.
    QObject::connect(entry->idle.get(), &QTimer::timeout, entry->idle.get(), [this, k] { (void)release(k); });
    m_entries.insert(key, entry);
    entry->idle->start();
}

void DbPool::restartTimer(const QString &key)
{
    if (const auto entry = m_entries.value(key))
        entry->idle->start();
}

QCoro::Task<std::shared_ptr<DbDriver>> DbPool::acquire(DbConnectionConfig config, QString password,
                                                       std::optional<QString> projectRoot)
{
    const QString key = keyOf(config, password, projectRoot);
    const auto poolAlive = m_alive; // a private pool may go while this waits
    if (const auto entry = m_entries.value(key)) {
        auto driver = entry->driver;
        restartTimer(key);
        // A driver with pending statements reports zero and is shared without a ping, which would
        // have to queue behind them.
        if (driver->idleFor() < m_checkAfter)
            co_return driver;
        // Servers drop sessions that sat idle; a dead one is replaced rather than handed out.
        bool alive = false;
        try {
            alive = co_await driver->alive();
        } catch (...) {
        }
        if (alive || !*poolAlive)
            co_return driver;
        // Looked up again because another call may have replaced the driver during the ping;
        // releasing by key alone would close the newer one.
        const auto current = m_entries.value(key);
        if (current && current->driver == driver)
            co_await release(key);
    }
    if (const auto opening = m_opening.value(key)) {
        QFuture<void> done = opening->done.future();
        co_await done;
        if (opening->failure)
            std::rethrow_exception(opening->failure);
        if (*poolAlive)
            restartTimer(key);
        // A copy: co_return moves from what it is given, and others share this open.
        std::shared_ptr<DbDriver> shared = opening->driver;
        co_return shared;
    }
    co_return co_await openFor(key, config, password, projectRoot);
}

QCoro::Task<std::shared_ptr<DbDriver>> DbPool::openFor(QString key, DbConnectionConfig config, QString password,
                                                       std::optional<QString> projectRoot)
{
    auto opening = std::make_shared<Opening>();
    opening->done.start();
    m_opening.insert(key, opening);
    const auto alive = m_alive;
    try {
        opening->driver = co_await m_opener(config, password, projectRoot);
    } catch (...) {
        // Kept rather than rethrown here: the waiters need the failure too, and the bookkeeping
        // below must still run.
        opening->failure = std::current_exception();
    }
    if (*alive) {
        m_opening.remove(key);
        // Released while it opened (closeAll at exit, an edit): closed at once, never left outside the pool.
        if (!opening->failure && opening->dropped) {
            auto orphan = std::move(opening->driver);
            opening->failure = std::make_exception_ptr(DbError(QStringLiteral("The connection was closed.")));
            (void)orphan->close();
        } else if (!opening->failure) {
            add(key, opening->driver, m_idle);
        }
    } else if (opening->driver) {
        (void)opening->driver->close();
        opening->failure = std::make_exception_ptr(DbError(QStringLiteral("The connection was closed.")));
    }
    // Finished on every path, and only after the entry is stored, so waiters wake to a failure or
    // to a driver whose timer they can restart.
    opening->done.finish();
    if (opening->failure)
        std::rethrow_exception(opening->failure);
    std::shared_ptr<DbDriver> opened = opening->driver;
    co_return opened;
}

QCoro::Task<> DbPool::release(QString key)
{
    // Taken out before the close is awaited, so an acquire meanwhile opens anew and a second
    // release of the key finds nothing.
    const auto entry = m_entries.take(key);
    if (!entry)
        co_return;
    entry->idle->stop();
    try {
        co_await entry->driver->close();
    } catch (...) {
        // A driver that fails to close is gone either way.
    }
}

QCoro::Task<> DbPool::releaseWhere(std::function<bool(const QString &)> match)
{
    // An open in progress has no driver to close yet; the flag makes openFor close it and fail its
    // callers.
    for (auto it = m_opening.cbegin(); it != m_opening.cend(); ++it) {
        if (match(it.key()))
            it.value()->dropped = true;
    }
    // Keys are collected first, since release changes m_entries while this would be iterating it.
    QStringList keys;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (match(it.key()))
            keys.append(it.key());
    }
    for (const QString &key : keys)
        co_await release(key);
}

QCoro::Task<> DbPool::invalidate(DbConnectionConfig config, std::optional<QString> projectRoot)
{
    // The closing bar ends the root, so folder /a does not match /ab; the hash after it is left
    // open to cover every password.
    const QString prefix = config.id + QLatin1Char('|') + projectRoot.value_or(QStringLiteral("null")) + QLatin1Char('|');
    const auto match = [prefix](const QString &key) { return key.startsWith(prefix); };
    co_await releaseWhere(match);
}

void DbPool::retire(const DbConnectionConfig &config, const std::optional<QString> &projectRoot)
{
    const QString prefix = config.id + QLatin1Char('|') + projectRoot.value_or(QStringLiteral("null")) + QLatin1Char('|');
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it.key().startsWith(prefix))
            it = m_entries.erase(it); // the driver closes itself when its last user lets go
        else
            ++it;
    }
}

QCoro::Task<> DbPool::releaseConnection(QString id)
{
    const QString prefix = id + QLatin1Char('|');
    const auto match = [prefix](const QString &key) { return key.startsWith(prefix); };
    co_await releaseWhere(match);
}

QCoro::Task<> DbPool::closeAll()
{
    const auto all = [](const QString &) { return true; };
    co_await releaseWhere(all);
}

DbPool &dbPool()
{
    // Constructed once, with the defaults: closed after 300 seconds unused, asked whether it
    // answers after 30.
    static DbPool pool;
    return pool;
}

} // namespace kv
