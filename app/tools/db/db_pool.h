#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace kv {

// The process-wide pool of SQL driver connections the database tools share.
class KV_APP_EXPORT DbPool {
public:
    static constexpr std::chrono::seconds kIdleTime{300};

    // Closes one pooled driver; failures are the pool's to ignore.
    using Closer = std::function<QCoro::Task<>()>;

    DbPool();
    ~DbPool();
    DbPool(const DbPool &) = delete;
    DbPool &operator=(const DbPool &) = delete;

    // Keeps a connection under key; it is closed after kIdleTime without use, or by closeAll().
    void add(const QString &key, Closer closer, std::chrono::milliseconds idle = kIdleTime);
    [[nodiscard]] bool contains(const QString &key) const { return m_entries.contains(key); }
    [[nodiscard]] qsizetype size() const { return m_entries.size(); }

    // Closes every pooled connection, one after the other. Never fails.
    [[nodiscard]] QCoro::Task<> closeAll();

private:
    struct Entry {
        Closer closer;
        std::unique_ptr<QTimer> idle;
    };
    [[nodiscard]] QCoro::Task<> close(QString key);

    QHash<QString, std::shared_ptr<Entry>> m_entries;
};

// The one pool of the process, created on first use.
[[nodiscard]] KV_APP_EXPORT DbPool &dbPool();

} // namespace kv
