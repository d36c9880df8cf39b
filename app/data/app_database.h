#pragma once
#include "data/database_worker.h"
#include "data/db_context.h"
#include "data/live_query.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

namespace kv {

namespace detail {
template<typename R>
QCoro::Task<R> awaitJob(std::shared_ptr<JobState<R>> state)
{
    if constexpr (std::is_void_v<R>) {
        co_await JobAwaiter<R>(state);
        co_return;
    } else {
        co_return co_await JobAwaiter<R>(state);
    }
}
} // namespace detail

// The only way to the local database. Every statement runs on one worker thread, in the order the
// calls were made; an operation of several statements is one job (and one transaction). Results
// arrive as tasks on the calling thread; failures are DatabaseException (InvalidDataException for
// a write refused before any SQL). A write reports the tables it touched; after its COMMIT the
// watched queries of those tables run again and deliver on their own thread.
class KV_APP_EXPORT AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 9;

    // korvane.sqlite in the application's data folder. Nothing is opened until the first call.
    AppDatabase();
    explicit AppDatabase(QString path, QObject *parent = nullptr);
    // Runs every job already issued, then closes the connection.
    ~AppDatabase() override;

    [[nodiscard]] static QString defaultPath();
    [[nodiscard]] const QString &path() const { return m_path; }

    // Runs fn(DbContext &) on the worker as one job. fn is copied to the worker: capture by value.
    template<typename F>
    [[nodiscard]] QCoro::Task<std::invoke_result_t<F &, DbContext &>> run(F fn)
    {
        using R = std::invoke_result_t<F &, DbContext &>;
        auto state = std::make_shared<detail::JobState<R>>();
        DatabaseWorker::Job job;
        job.run = [state, fn = std::move(fn)](DbContext &ctx) mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn(ctx);
                    state->value.emplace();
                } else {
                    state->value.emplace(fn(ctx));
                }
            } catch (...) {
                state->error = std::current_exception();
            }
        };
        job.finish = [state] { state->finish(); };
        job.fail = [state](std::exception_ptr e) {
            state->error = std::move(e);
            state->finish();
        };
        post(std::move(job));
        return detail::awaitJob<R>(std::move(state));
    }

    // The same, inside one transaction: all of fn's writes commit together or not at all.
    template<typename F>
    [[nodiscard]] auto transaction(F fn)
    {
        return run([fn = std::move(fn)](DbContext &ctx) mutable { return ctx.transaction([&] { return fn(ctx); }); });
    }

    // A watched query over `tables`; it starts at once. query runs on the worker: capture by value.
    template<typename T>
    [[nodiscard]] LiveQueryPtr<T> watch(QStringList tables, std::function<T(DbContext &)> query)
    {
        auto live = std::make_shared<LiveQuery<T>>(this, std::move(tables), std::move(query));
        adopt(live.get());
        live->begin();
        return live;
    }

    // Completes once every job issued before it has run.
    [[nodiscard]] QCoro::Task<> drain();

    // Used by watched queries and the templates above.
    void post(DatabaseWorker::Job job);
    void adopt(LiveQueryBase *live);

Q_SIGNALS:
    // After each commit that wrote to these tables (on this object's thread).
    void tablesChanged(const QStringList &tables);

private:
    void committed(const TouchSet &touched);

    QString m_path;
    QList<QPointer<LiveQueryBase>> m_live;
    std::unique_ptr<DatabaseWorker> m_worker;
};

} // namespace kv
