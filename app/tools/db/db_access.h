#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"
#include "tools/db/db_values.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

class DbDriver;
class DbJob;
class DbPool;
class SecretStore;

// How one piece of database work ended, when it did not fail.
template <typename T>
struct DbOutcome {
    enum class End { answered, timedOut, unconfirmed };
    std::optional<T> value; // when answered
    End end = End::answered;
};

// What the three database tools of one chat share: its connections, the keychain and the pool.
class KV_APP_EXPORT DbAccess {
public:
    static constexpr std::chrono::seconds kLimit{60};
    // After the limit the statement is cancelled; this long its rollback is waited for.
    static constexpr std::chrono::seconds kRollbackWait{5};

    template <typename T>
    using Operation = std::function<QCoro::Task<T>(std::shared_ptr<DbDriver>, std::shared_ptr<DbJob>)>;

    DbAccess(QList<DbConnectionConfig> configs, std::shared_ptr<const SecretStore> secrets, DbPool *pool,
             std::optional<QString> projectRoot, bool destructive,
             std::chrono::milliseconds limit = kLimit);

    [[nodiscard]] const QList<DbConnectionConfig> &configs() const { return m_configs; }
    [[nodiscard]] const std::optional<QString> &projectRoot() const { return m_projectRoot; }
    [[nodiscard]] bool destructive() const { return m_destructive; }

    // The first config without a name; else the one whose name or id matches, ignoring case.
    [[nodiscard]] std::optional<DbConnectionConfig> pick(const std::optional<QString> &name) const;
    [[nodiscard]] QString noConnectionMessage() const;

    // Reads the password, borrows a driver and runs the operation under the time limit. At the
    // limit the statement is cancelled on the server and its end awaited a little longer; a
    // connection that does not confirm is dropped. A broken link is dropped from the pool before its
    // failure is passed on; other failures are passed on as they are.
    template <typename T>
    [[nodiscard]] QCoro::Task<DbOutcome<T>> withDriver(DbConnectionConfig config, Operation<T> operation) const;

    // The config's pooled session is not handed out again (it closes once idle of statements).
    void discard(const DbConnectionConfig &config) const;

    // The failure's text, without a leading "Exception: ".
    [[nodiscard]] static QString describeError(const std::exception &failure);

private:
    QList<DbConnectionConfig> m_configs;
    std::shared_ptr<const SecretStore> m_secrets;
    DbPool *m_pool;
    std::optional<QString> m_projectRoot;
    bool m_destructive;
    std::chrono::milliseconds m_limit;
};

} // namespace kv
