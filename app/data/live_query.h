#pragma once
#include "data/database_worker.h"
#include "data/db_context.h"
#include "kv_export.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

namespace kv {

class AppDatabase;

// A watched query: delivers its result at once, then again after every commit that touched one
// of its tables (also when the result is equal). Re-runs never overlap: requests that arrive
// while one runs fold into one more run. Lives on the thread that created it.
class KV_APP_EXPORT LiveQueryBase : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] const QStringList &tables() const { return m_tables; }
    [[nodiscard]] bool hasError() const { return static_cast<bool>(m_error); }
    [[nodiscard]] std::exception_ptr error() const { return m_error; }
    [[nodiscard]] QString errorMessage() const;
    // How many results (values or errors) were delivered so far.
    [[nodiscard]] int deliveries() const { return m_deliveries; }

Q_SIGNALS:
    // A new value, or an error, is available.
    void updated();

protected:
    LiveQueryBase(AppDatabase *db, QStringList tables);
    // Default: run the query again.
    virtual void tablesChanged(const TouchSet &touched);
    void rerun();
    // Delivers the value held again without running the query (a run already going is folded in).
    void redeliver();
    virtual void startRun() = 0;
    void post(DatabaseWorker::Job job);
    void delivered(std::exception_ptr error);

    QPointer<AppDatabase> m_db;
    QPointer<QAbstractEventDispatcher> m_home;

private:
    friend class AppDatabase;
    QStringList m_tables;
    std::exception_ptr m_error;
    bool m_running = false;
    bool m_pending = false;
    int m_deliveries = 0;
};

template<typename T>
class LiveQuery : public LiveQueryBase {
public:
    using Query = std::function<T(DbContext &)>;

    LiveQuery(AppDatabase *db, QStringList tables, Query query)
        : LiveQueryBase(db, std::move(tables)), m_query(std::move(query))
    {
    }

    // The last value delivered (kept when a later run fails).
    [[nodiscard]] const std::optional<T> &value() const { return m_value; }

    // Begins the first run; the store calls it once.
    void begin() { rerun(); }

protected:
    void startRun() override
    {
        struct Result {
            std::optional<T> value;
            std::exception_ptr error;
        };
        auto result = std::make_shared<Result>();
        QPointer<LiveQueryBase> self(this);
        QPointer<QAbstractEventDispatcher> home = m_home;
        auto deliver = [self, result]() {
            auto *q = static_cast<LiveQuery<T> *>(self.data());
            if (!q)
                return;
            if (result->value)
                q->m_value = std::move(result->value);
            q->delivered(result->error);
        };
        auto toHome = [home, deliver]() {
            if (home)
                QMetaObject::invokeMethod(home.data(), deliver, Qt::QueuedConnection);
        };
        DatabaseWorker::Job job;
        job.run = [query = nextQuery(), result](DbContext &ctx) {
            try {
                result->value.emplace(query(ctx));
            } catch (...) {
                result->error = std::current_exception();
            }
        };
        job.finish = toHome;
        job.fail = [result, toHome](std::exception_ptr e) {
            result->error = e;
            toHome();
        };
        post(std::move(job));
    }

    // The function of the next run; queries that patch their value instead of reading it all
    // again return another one.
    virtual Query nextQuery() { return m_query; }

private:
    Query m_query;
    std::optional<T> m_value;
};

template<typename T>
using LiveQueryPtr = std::shared_ptr<LiveQuery<T>>;

} // namespace kv
