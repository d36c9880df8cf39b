#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"
#include "tools/db/db_values.h"
#include "tools/db/db_worker.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace kv {

class DbConnection;

// One open connection as the event loop sees it: every operation is awaited, none blocks.
// A job, when given, lets the caller cancel that one statement (cancel()).
class KV_APP_EXPORT DbDriver {
public:
    virtual ~DbDriver();

    [[nodiscard]] virtual QCoro::Task<QueryResult> query(QString sql, std::optional<int> maxRows = {},
                                                         std::shared_ptr<DbJob> job = {}) = 0;
    [[nodiscard]] virtual QCoro::Task<qint64> execute(QString sql, std::shared_ptr<DbJob> job = {}) = 0;
    [[nodiscard]] virtual QCoro::Task<QList<TableEntry>> tables(std::shared_ptr<DbJob> job = {}) = 0;
    [[nodiscard]] virtual QCoro::Task<std::optional<TableSchema>> describe(QString table,
                                                                           std::shared_ptr<DbJob> job = {}) = 0;
    // Stops the running statements and closes once the queue is done.
    [[nodiscard]] virtual QCoro::Task<> close() = 0;

    // Stops one statement: dropped when still queued, cancelled on the server when running.
    virtual void cancel(std::shared_ptr<DbJob> job);
    // Stops every statement that runs now.
    virtual void cancelAll();
    // Whether the link still answers; asked of a connection that sat idle before it is reused.
    [[nodiscard]] virtual QCoro::Task<bool> alive();
    [[nodiscard]] virtual std::chrono::milliseconds idleFor() const;

    // The driver choice by config.driver; sqlite files resolve against projectRoot. The password is
    // not used for sqlite. Runs the blocking open on the new connection's own thread.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<DbDriver>> open(DbConnectionConfig config, QString password,
                                                                     std::optional<QString> projectRoot);
};

// A blocking connection served on its own worker thread.
class KV_APP_EXPORT ThreadedDbDriver final : public DbDriver {
public:
    ThreadedDbDriver(std::unique_ptr<DbWorker> worker, std::shared_ptr<DbConnection> connection);
    ~ThreadedDbDriver() override;

    [[nodiscard]] QCoro::Task<QueryResult> query(QString sql, std::optional<int> maxRows = {},
                                                 std::shared_ptr<DbJob> job = {}) override;
    [[nodiscard]] QCoro::Task<qint64> execute(QString sql, std::shared_ptr<DbJob> job = {}) override;
    [[nodiscard]] QCoro::Task<QList<TableEntry>> tables(std::shared_ptr<DbJob> job = {}) override;
    [[nodiscard]] QCoro::Task<std::optional<TableSchema>> describe(QString table,
                                                                   std::shared_ptr<DbJob> job = {}) override;
    [[nodiscard]] QCoro::Task<> close() override;
    void cancel(std::shared_ptr<DbJob> job) override;
    void cancelAll() override;
    [[nodiscard]] QCoro::Task<bool> alive() override;
    [[nodiscard]] std::chrono::milliseconds idleFor() const override;

private:
    template <typename F>
    QCoro::Task<std::invoke_result_t<F>> run(F work, std::shared_ptr<DbJob> job);
    void cancelOnServer();

    std::unique_ptr<DbWorker> m_worker;
    std::shared_ptr<DbConnection> m_connection;
    std::shared_ptr<std::atomic<qint64>> m_lastUse; // steady-clock milliseconds of the last answer
    QList<std::shared_ptr<DbJob>> m_jobs;           // not yet answered
    bool m_closed = false;
};

} // namespace kv
