#include "data/app_database.h"

#include "data/schema.h"
#include "data/search_index_schema.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kv {

AppDatabase::AppDatabase() : AppDatabase(defaultPath()) { }

AppDatabase::AppDatabase(QString path, QObject *parent) : QObject(parent), m_path(std::move(path))
{
    QPointer<AppDatabase> self(this);
    auto opener = [path = m_path]() {
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto db = std::make_unique<SqliteConnection>(path);
        schema::migrate(*db);
        search_index::registerRanking(*db);
        // The opening step scans whole tables; the pages it cached are not what the screens read.
        db->releaseMemory();
        return db;
    };
    auto committed = [this](const TouchSet &touched) {
        // Queued to this object's thread; dropped if the store is gone by then.
        QMetaObject::invokeMethod(this, [this, touched] { this->committed(touched); }, Qt::QueuedConnection);
    };
    // Text that streaming flushes changed is indexed once the flushes have stopped, a few hundred
    // messages at a time so that a screen's read after an import does not wait for all of them.
    auto idle = [](SqliteConnection &db) {
        constexpr int kBatch = 200;
        return search_index::catchUp(db, kBatch) == kBatch;
    };
    m_worker = std::make_unique<DatabaseWorker>(opener, committed, idle);
}

AppDatabase::~AppDatabase() { m_worker.reset(); }

QString AppDatabase::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1String("/korvane.sqlite");
}

void AppDatabase::post(DatabaseWorker::Job job) { m_worker->post(std::move(job)); }

void AppDatabase::adopt(LiveQueryBase *live)
{
    m_live.removeAll(nullptr);
    m_live.append(live);
}

QCoro::Task<> AppDatabase::drain()
{
    return run([](DbContext &) {});
}

QCoro::Task<> AppDatabase::releaseMemory()
{
    return run([](DbContext &ctx) { ctx.connection().releaseMemory(); });
}

void AppDatabase::committed(const TouchSet &touched)
{
    m_live.removeAll(nullptr);
    const auto live = m_live; // a delivery may add or drop queries
    for (const QPointer<LiveQueryBase> &q : live) {
        if (!q)
            continue;
        for (const QString &t : q->tables()) {
            if (touched.touches(t)) {
                q->tablesChanged(touched);
                break;
            }
        }
    }
    Q_EMIT tablesChanged(touched.tables.keys());
}

} // namespace kv
