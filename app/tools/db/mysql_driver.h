#pragma once
#include "kv_export.h"
#include "tools/db/db_connection.h"
#include "tools/db/db_connection_config.h"

#include <atomic>
#include <memory>

struct st_mysql;
struct st_mysql_res;

namespace kv {

// A MySQL or MariaDB session whose default is read-only; reads run in READ ONLY transactions
// that are rolled back, writes in READ WRITE transactions.
class KV_APP_EXPORT MySqlDriver final : public DbConnection {
public:
    [[nodiscard]] static std::unique_ptr<MySqlDriver> open(const DbConnectionConfig &config, const QString &password);
    ~MySqlDriver() override;

    [[nodiscard]] QueryResult query(const QString &sql, std::optional<int> maxRows) override;
    [[nodiscard]] qint64 execute(const QString &sql) override;
    [[nodiscard]] QList<TableEntry> tables() override;
    [[nodiscard]] std::optional<TableSchema> describe(const QString &table) override;
    [[nodiscard]] bool alive() override;
    void cancel() override;
    void close() override;

    // Whether a host name stays on this machine, where a plain connection is acceptable.
    [[nodiscard]] static bool isLoopback(const QString &host);

private:
    MySqlDriver(st_mysql *mysql, DbConnectionConfig config, QString password);
    // The session settings every connection starts with.
    void startSession();
    // A session given up on purpose (rows left unread) is replaced before the next statement.
    void ensureOpen();
    // Drops the session at once: the server's unread rows are neither read nor waited for.
    void abandon(st_mysql_res *result);
    [[noreturn]] void fail();
    void command(const QString &sql);
    void drainResults();
    [[nodiscard]] QString literal(const QString &text);

    st_mysql *m_mysql = nullptr;
    DbConnectionConfig m_config; // for the second connection that cancels a statement
    QString m_password;
    std::atomic<unsigned long> m_threadId = 0;
    bool m_reopen = false;
};

} // namespace kv
