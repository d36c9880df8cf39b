#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace kv {

class DbDriver;

// Open drivers kept for reuse between tool calls, each closed after a period without an acquire.
// Lives on the event loop; the drivers do their blocking work on their own threads.
class KV_APP_EXPORT DbPool {
public:
    static constexpr std::chrono::seconds kIdleTime{300};
    // A connection unused this long is asked whether it still answers before it is handed out again.
    static constexpr std::chrono::seconds kCheckAfter{30};

    using Opener = std::function<QCoro::Task<std::shared_ptr<DbDriver>>(DbConnectionConfig, QString,
                                                                        std::optional<QString>)>;

    // Without an opener, DbDriver::open.
    explicit DbPool(std::chrono::milliseconds idle = kIdleTime, Opener opener = {},
                    std::chrono::milliseconds checkAfter = kCheckAfter);
    ~DbPool();
    DbPool(const DbPool &) = delete;
    DbPool &operator=(const DbPool &) = delete;

    // The pooled driver of the key, or a new one; overlapping calls for one key share one open.
    // Restarts the key's idle timer. An open that fails stores nothing and rethrows.
    [[nodiscard]] QCoro::Task<std::shared_ptr<DbDriver>> acquire(DbConnectionConfig config, QString password,
                                                                 std::optional<QString> projectRoot);
    // Removes and closes the key's driver, stopping what runs on it; failures are ignored.
    [[nodiscard]] QCoro::Task<> release(QString key);
    // Releases the config's connections for that root, whatever the password they were opened with.
    [[nodiscard]] QCoro::Task<> invalidate(DbConnectionConfig config, std::optional<QString> projectRoot = {});
    // Takes the config's connections for that root out of the pool without stopping what runs on them;
    // each closes once its last statement is done, and the next acquire opens a fresh session.
    void retire(const DbConnectionConfig &config, const std::optional<QString> &projectRoot = {});
    // Releases every connection of one config id, for every folder: after an edit or delete.
    [[nodiscard]] QCoro::Task<> releaseConnection(QString id);
    // Releases every key present when it starts, one after the other. Never fails.
    [[nodiscard]] QCoro::Task<> closeAll();

    // Keeps a driver under key, as acquire would have.
    void add(const QString &key, std::shared_ptr<DbDriver> driver, std::chrono::milliseconds idle = kIdleTime);
    [[nodiscard]] bool contains(const QString &key) const { return m_entries.contains(key); }
    [[nodiscard]] qsizetype size() const { return m_entries.size(); }

    // id "|" root ("null" without one) "|" a SHA-256 of the config's JSON and the password, so an
    // edited connection never reuses the old session.
    [[nodiscard]] static QString keyOf(const DbConnectionConfig &config, const QString &password,
                                       const std::optional<QString> &projectRoot);

private:
    struct Entry;
    struct Opening;
    void restartTimer(const QString &key);
    [[nodiscard]] QCoro::Task<std::shared_ptr<DbDriver>> openFor(QString key, DbConnectionConfig config,
                                                                 QString password, std::optional<QString> projectRoot);
    [[nodiscard]] QCoro::Task<> releaseWhere(std::function<bool(const QString &)> match);

    std::chrono::milliseconds m_idle;
    std::chrono::milliseconds m_checkAfter;
    Opener m_opener;
    QHash<QString, std::shared_ptr<Entry>> m_entries;
    QHash<QString, std::shared_ptr<Opening>> m_opening;
    std::shared_ptr<bool> m_alive;
};

// The one pool of the process, created on first use.
[[nodiscard]] KV_APP_EXPORT DbPool &dbPool();

} // namespace kv
