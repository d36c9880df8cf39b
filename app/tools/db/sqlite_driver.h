#pragma once
#include "kv_export.h"
#include "tools/db/db_connection.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

struct sqlite3;

namespace kv {

// A SQLite file opened read-only; writes go through a second handle opened for one call.
class KV_APP_EXPORT SqliteDriver final : public DbConnection {
public:
    // Fails when the file does not exist or cannot be opened.
    [[nodiscard]] static std::unique_ptr<SqliteDriver> open(const QString &path);
    ~SqliteDriver() override;

    [[nodiscard]] QueryResult query(const QString &sql, std::optional<int> maxRows) override;
    [[nodiscard]] qint64 execute(const QString &sql) override;
    [[nodiscard]] QList<TableEntry> tables() override;
    [[nodiscard]] std::optional<TableSchema> describe(const QString &table) override;
    [[nodiscard]] bool alive() override { return m_db != nullptr; }
    void cancel() override;
    void close() override;

    // A double-quoted identifier, its double quotes doubled.
    [[nodiscard]] static QString quoted(const QString &name);

private:
    SqliteDriver(QString path, sqlite3 *db);
    QueryResult run(sqlite3 *db, const QString &sql, std::optional<int> maxRows);
    void setActive(sqlite3 *db);

    QString m_path;
    sqlite3 *m_db = nullptr;
    std::mutex m_activeLock;
    sqlite3 *m_active = nullptr; // the handle a statement runs on, for cancel()
    std::atomic<bool> m_cancelled{false};
};

} // namespace kv
