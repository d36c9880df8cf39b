/*
 * Runs one database operation on a pooled driver under a time limit, and sorts its end into a
 * value, a timeout, an unconfirmed end or an exception. withDriver starts attempt and waits for it
 * up to twice: for m_limit and, after asking for a cancel, for kRollbackWait. The two share a
 * Call, where attempt leaves the driver that withDriver needs for cancelling. Sessions that failed
 * or were cancelled are retired; those whose link broke or that stay silent are invalidated.
 */
#include "tools/db/db_access.h"

#include "core/platform/secret_store.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "tools/db/pending_answer.h"

namespace kv {

namespace {

// Held by shared_ptr on both sides, because attempt may still write to it after withDriver has
// returned. driver stays null while the password is read and the pool is connecting.
struct Call {
    std::shared_ptr<DbDriver> driver; // once acquired
    std::shared_ptr<DbJob> job = DbJob::create();
};

template <typename T>
QCoro::Task<T> attempt(DbConnectionConfig config, DbAccess::Operation<T> operation,
                       std::shared_ptr<const SecretStore> secrets, DbPool *pool, std::optional<QString> projectRoot,
                       std::shared_ptr<Call> call)
{
    QString password;
    // SQLite connections skip the keychain. For the others a missing entry becomes an empty
    // password, and it is left to the server to refuse it.
    if (secrets && config.driver != QLatin1String("sqlite")) {
        const std::optional<QString> stored = co_await secrets->read(DbKeys::password(config.id));
        password = stored.value_or(QString());
    }
    // Stands outside the try block: if no driver could be acquired, there is no session to retire
    // and the error goes straight to the caller.
    call->driver = co_await pool->acquire(config, password, projectRoot);
    std::exception_ptr failure;
    try {
        co_return co_await operation(call->driver, call->job);
    } catch (const DbError &e) {
        if (!e.lost()) {
            // A failed or cancelled statement may leave state behind in its session: the next call
            // gets a fresh one.
            pool->retire(config, projectRoot);
            throw;
        }
        // C++ forbids co_await inside a catch handler, so the exception is kept here and rethrown
        // after the pool has dropped the link.
        failure = std::current_exception();
    }
    // The link is gone: the next call opens a new one. The failure itself goes to the caller.
    co_await pool->invalidate(config, projectRoot);
    std::rethrow_exception(failure);
}

} // namespace

DbAccess::DbAccess(QList<DbConnectionConfig> configs, std::shared_ptr<const SecretStore> secrets, DbPool *pool,
                   std::optional<QString> projectRoot, bool destructive, std::chrono::milliseconds limit)
    : m_configs(std::move(configs)), m_secrets(std::move(secrets)), m_pool(pool), m_projectRoot(std::move(projectRoot)),
      m_destructive(destructive), m_limit(limit)
{
}

// A name that matches nothing gives nullopt, not the first config, so a mistyped name cannot send
// a statement to another database.
std::optional<DbConnectionConfig> DbAccess::pick(const std::optional<QString> &name) const
{
    if (m_configs.isEmpty())
        return std::nullopt;
    if (!name || name->trimmed().isEmpty())
        return m_configs.front();
    const QString wanted = name->trimmed().toLower();
    for (const auto &config : m_configs) {
        if (config.name.toLower() == wanted || config.id.toLower() == wanted)
            return config;
    }
    return std::nullopt;
}

QString DbAccess::noConnectionMessage() const
{
    if (!m_configs.isEmpty()) {
        QStringList names;
        for (const auto &config : m_configs)
            names.append(config.name);
        return QStringLiteral("Unknown connection. Available: ") + names.join(QStringLiteral(", ")) + QLatin1Char('.');
    }
    return QStringLiteral("No database connection is configured") + (m_projectRoot ? QStringLiteral(" for this project") : QString())
        + QStringLiteral(". Add one in Settings → Tools → Database (Laravel projects can be detected from .env).");
}

void DbAccess::discard(const DbConnectionConfig &config) const
{
    m_pool->retire(config, m_projectRoot);
}

QString DbAccess::describeError(const std::exception &failure)
{
    QString text = QString::fromUtf8(failure.what());
    if (text.startsWith(QLatin1String("Exception: ")))
        text = text.mid(11);
    return text;
}

template <typename T>
QCoro::Task<DbOutcome<T>> DbAccess::withDriver(DbConnectionConfig config, Operation<T> operation) const
{
    auto call = std::make_shared<Call>();
    // The attempt holds copies only: it may outlive this call and its tool.
    auto pending = PendingAnswer<T>::start(attempt<T>(config, operation, m_secrets, m_pool, m_projectRoot, call));
    DbOutcome<T> outcome;
    if (co_await pending->waitFor(m_limit)) {
        try {
            outcome.value.emplace(pending->take());
        } catch (const DbError &e) {
            // A cancelled statement counts as timed out even within the limit; other database
            // errors are passed on.
            if (!e.cancelled())
                throw;
            outcome.end = DbOutcome<T>::End::timedOut;
        }
        co_return outcome;
    }
    // A statement left running would hold its connection for later calls: stop it on the server.
    if (call->driver)
        call->driver->cancel(call->job);
    // With the default limits an answer can still arrive up to 65 s after the start, 60 plus 5.
    // The session is retired even then, since the cancel may have touched it. Any failure in this
    // second wait counts as a timeout.
    if (co_await pending->waitFor(kRollbackWait)) {
        m_pool->retire(config, m_projectRoot);
        if (!pending->failed())
            outcome.value.emplace(pending->take()); // it finished after all
        else
            outcome.end = DbOutcome<T>::End::timedOut;
        co_return outcome;
    }
    // No word from the connection: it is not reused, and nobody can say what the statement did.
    if (call->driver)
        (void)m_pool->invalidate(config, m_projectRoot);
    // A write may or may not have taken effect, so callers must not report this end as undone.
    outcome.end = DbOutcome<T>::End::unconfirmed;
    co_return outcome;
}

// The template's body is visible only in this file, so each result type used elsewhere needs its
// line here; without it the program does not link.
template QCoro::Task<DbOutcome<QueryResult>> DbAccess::withDriver(DbConnectionConfig, Operation<QueryResult>) const;
template QCoro::Task<DbOutcome<qint64>> DbAccess::withDriver(DbConnectionConfig, Operation<qint64>) const;
template QCoro::Task<DbOutcome<QList<TableEntry>>> DbAccess::withDriver(DbConnectionConfig,
                                                                        Operation<QList<TableEntry>>) const;
template QCoro::Task<DbOutcome<std::optional<TableSchema>>>
DbAccess::withDriver(DbConnectionConfig, Operation<std::optional<TableSchema>>) const;

} // namespace kv
