/*
 * Drives a watched query through its runs: a commit asks for a rerun, startRun posts the job, and
 * delivered() records the outcome and emits updated(). Two flags keep a single run in flight and
 * fold requests made meanwhile into one more.
 */
#include "data/live_query.h"

#include "data/app_database.h"

namespace kv {

LiveQueryBase::LiveQueryBase(AppDatabase *db, QStringList tables)
    : m_db(db), m_home(QAbstractEventDispatcher::instance()), m_tables(std::move(tables))
{
}

QString LiveQueryBase::errorMessage() const
{
    if (!m_error)
        return {};
    try {
        std::rethrow_exception(m_error);
    } catch (const DatabaseException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void LiveQueryBase::tablesChanged(const TouchSet &) { rerun(); }

void LiveQueryBase::rerun()
{
    if (m_running) {
        m_pending = true;
        return;
    }
    m_running = true;
    startRun();
}

void LiveQueryBase::redeliver()
{
    // Before the first delivery there is nothing to repeat, so the query runs instead.
    if (m_running || m_deliveries == 0) {
        rerun();
        return;
    }
    ++m_deliveries;
    Q_EMIT updated();
}

void LiveQueryBase::post(DatabaseWorker::Job job)
{
    if (m_db)
        m_db->post(std::move(job));
}

void LiveQueryBase::delivered(std::exception_ptr error)
{
    m_error = std::move(error);
    ++m_deliveries;
    m_running = false;
    const bool again = m_pending;
    m_pending = false;
    // A slot on updated() may delete this query, so self is checked before another run starts.
    QPointer<LiveQueryBase> self(this);
    Q_EMIT updated();
    if (again && self)
        rerun();
}

} // namespace kv
