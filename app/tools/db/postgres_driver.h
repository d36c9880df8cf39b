#pragma once
#include "kv_export.h"
#include "tools/db/db_connection.h"

#include <memory>
#include <mutex>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace kv {

struct DbConnectionConfig;

// A PostgreSQL session whose default is read-only; reads run in READ ONLY transactions that are
// rolled back, writes in READ WRITE transactions, so no session setting a statement makes outlives it.
class KV_APP_EXPORT PostgresDriver final : public DbConnection {
public:
    [[nodiscard]] static std::unique_ptr<PostgresDriver> open(const DbConnectionConfig &config, const QString &password);
    ~PostgresDriver() override;

    [[nodiscard]] QueryResult query(const QString &sql, std::optional<int> maxRows) override;
    [[nodiscard]] qint64 execute(const QString &sql) override;
    [[nodiscard]] QList<TableEntry> tables() override;
    [[nodiscard]] std::optional<TableSchema> describe(const QString &table) override;
    [[nodiscard]] bool alive() override;
    void cancel() override;
    void close() override;

private:
    explicit PostgresDriver(pg_conn *conn);
    [[noreturn]] void fail(pg_result *result);
    void command(const char *sql);
    [[nodiscard]] std::optional<QueryResult> throughCursor(const QString &sql, int maxRows);
    [[nodiscard]] QueryResult select(const QString &sql, const std::vector<QString> &parameters);

    pg_conn *m_conn = nullptr;
    std::mutex m_cancelLock; // cancel() comes from another thread than close()
    pg_cancel *m_cancel = nullptr;
};

} // namespace kv
