#pragma once
#include "kv_export.h"
#include "tools/db/db_values.h"

#include <chrono>
#include <optional>

namespace kv {

struct DbConnectionConfig;

// One open, blocking database connection. Every call but cancel() runs on the connection's own
// worker thread, one at a time; cancel() comes from another thread while a call runs.
class KV_APP_EXPORT DbConnection {
public:
    // The server's own limit on one statement.
    static constexpr std::chrono::seconds kStatementLimit{60};

    virtual ~DbConnection();

    // A read inside a read-only transaction that is rolled back. With maxRows, reading stops after
    // that many rows and the rest of the answer is dropped.
    [[nodiscard]] virtual QueryResult query(const QString &sql, std::optional<int> maxRows) = 0;
    // One write inside a read-write transaction; the number of rows it changed.
    [[nodiscard]] virtual qint64 execute(const QString &sql) = 0;
    // Ordered by name. Counts the cancel() cut short are absent.
    [[nodiscard]] virtual QList<TableEntry> tables() = 0;
    [[nodiscard]] virtual std::optional<TableSchema> describe(const QString &table) = 0;
    // Whether the link still answers; for connections that sat idle.
    [[nodiscard]] virtual bool alive() = 0;
    // Stops the running statement on the server, if any. Thread-safe; may block briefly.
    virtual void cancel() = 0;
    virtual void close() = 0;
};

// The client libraries of the database servers are loaded only when a connection to such a server
// opens: each driver is a module (see core/platform/module_loader.h) whose entry point, of this type,
// opens a connection or throws DbError as the driver's open does.
using DbConnectionOpen = DbConnection *(const DbConnectionConfig &config, const QString &password);
inline constexpr char kPostgresModule[] = "korvane-db-postgres";
inline constexpr char kPostgresOpenEntry[] = "kv_postgres_open";
inline constexpr char kMySqlModule[] = "korvane-db-mysql";
inline constexpr char kMySqlOpenEntry[] = "kv_mysql_open";

} // namespace kv
