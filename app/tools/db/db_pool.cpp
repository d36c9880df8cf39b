#include "tools/db/db_pool.h"

#include <QTimer>

namespace kv {

DbPool::DbPool() = default;
DbPool::~DbPool() = default;

void DbPool::add(const QString &key, Closer closer, std::chrono::milliseconds idle)
{
    auto entry = std::make_shared<Entry>();
    entry->closer = std::move(closer);
    entry->idle = std::make_unique<QTimer>();
    entry->idle->setSingleShot(true);
    entry->idle->setInterval(idle);
    const QString k = key;
    QObject::connect(entry->idle.get(), &QTimer::timeout, entry->idle.get(), [this, k] { (void)close(k); });
    entry->idle->start();
    if (m_entries.contains(key))
        (void)close(key);
    m_entries.insert(key, std::move(entry));
}

QCoro::Task<> DbPool::close(QString key)
{
    const auto entry = m_entries.take(key);
    if (!entry)
        co_return;
    entry->idle->stop();
    try {
        co_await entry->closer();
    } catch (...) {
        // A driver that fails to close is gone either way.
    }
}

QCoro::Task<> DbPool::closeAll()
{
    const QStringList keys = m_entries.keys();
    for (const QString &key : keys)
        co_await close(key);
}

DbPool &dbPool()
{
    static DbPool pool;
    return pool;
}

} // namespace kv
