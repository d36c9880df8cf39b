#include "data/database_worker.h"

#include <QDeadlineTimer>

namespace kv {

namespace {

// Longer than the pause between a streaming reply's flushes.
constexpr int kIdleDelayMs = 1000;

} // namespace

DatabaseWorker::DatabaseWorker(Opener opener, Committed committed, Idle idle)
    : m_opener(std::move(opener)), m_committed(std::move(committed)), m_idle(std::move(idle))
{
    setObjectName(QStringLiteral("kv-database"));
    start();
}

DatabaseWorker::~DatabaseWorker()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    wait();
}

void DatabaseWorker::post(Job job)
{
    QMutexLocker lock(&m_mutex);
    m_jobs.push_back(std::move(job));
    m_wake.wakeOne();
}

void DatabaseWorker::run()
{
    std::unique_ptr<SqliteConnection> db;
    std::unique_ptr<StatementCache> cache;
    bool idleDue = false;   // a job ran since the idle work last finished
    bool idleAgain = false; // the idle work left more, and no job has come since
    for (;;) {
        Job job;
        bool idle = false;
        {
            QMutexLocker lock(&m_mutex);
            if (idleDue && m_idle) {
                const QDeadlineTimer deadline(idleAgain ? 0 : kIdleDelayMs);
                while (m_jobs.empty() && !m_stopping && !deadline.hasExpired())
                    m_wake.wait(&m_mutex, deadline);
                idle = m_jobs.empty() && !m_stopping;
            }
            if (!idle) {
                while (m_jobs.empty() && !m_stopping)
                    m_wake.wait(&m_mutex);
                if (m_jobs.empty())
                    break; // stopping, and every queued job has run
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
        }
        if (idle) {
            bool more = false;
            try {
                more = m_idle(*db);
            } catch (...) {
                // Left for the next time: the idle work is never what a caller waits on.
            }
            idleDue = idleAgain = more;
            continue;
        }
        if (!db) {
            try {
                db = m_opener();
                cache = std::make_unique<StatementCache>(*db);
            } catch (...) {
                db.reset();
                job.fail(std::current_exception());
                continue;
            }
        }
        DbContext ctx(*db, *cache);
        try {
            job.run(ctx);
        } catch (...) {
            // Jobs report their own failures; nothing may escape the worker loop.
        }
        if (db->inTransaction()) {
            // A job must never leave a transaction open for the next one.
            try {
                db->exec(QStringLiteral("ROLLBACK"));
            } catch (...) {
            }
            ctx.clearTouched();
        }
        // Any job, not only one that reported its tables: the idle work looks for itself.
        idleDue = true;
        idleAgain = false;
        if (!ctx.touched().isEmpty() && m_committed)
            m_committed(ctx.touched());
        if (job.finish)
            job.finish();
    }
    cache.reset();
    db.reset();
}

} // namespace kv
