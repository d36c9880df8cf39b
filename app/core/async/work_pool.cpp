#include "core/async/work_pool.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace kv {

QThreadPool *toolPool()
{
    // Leaked on purpose: work still queued at exit must not meet a destroyed pool.
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setObjectName(QStringLiteral("kv-tool-pool"));
        // Much of this work waits on disks and processes, so more threads than cores; bounded, so
        // a burst of searches queues instead of starting hundreds of threads.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() * 2, 4, 16));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

QThreadPool *contentPool()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setObjectName(QStringLiteral("kv-content-pool"));
        // Pure CPU work: more threads than about half the cores would only slow the rest of the program.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

} // namespace kv
