#pragma once
// A private data folder (XDG_DATA_HOME) with the application's own providers over a real store in it:
// the start every test of the store, its providers and the screens over them shares.
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "wait_task.h"

#include <QTemporaryDir>

#include <memory>

namespace kv::test {

class DataFolder {
public:
    DataFolder()
    {
        qputenv("XDG_DATA_HOME", m_data.path().toLocal8Bit());
        m_scope = std::make_unique<ProviderScope>();
    }
    // Only the providers end here: a test that let the application shut the store down has nothing
    // left to drain.
    ~DataFolder() { m_scope.reset(); }
    DataFolder(const DataFolder &) = delete;
    DataFolder &operator=(const DataFolder &) = delete;

    [[nodiscard]] std::shared_ptr<AppDatabase> db() const { return databaseProvider.read(); }
    [[nodiscard]] QString path() const { return m_data.path(); }
    [[nodiscard]] ProviderScope &scope() { return *m_scope; }

    // The end of the process and a new start on the same data folder: every provider goes (its
    // streams with it), and the next use builds them again.
    void restart()
    {
        m_scope.reset();
        m_scope = std::make_unique<ProviderScope>();
    }

    // Lets the store's queued writes land, then ends every provider, the store with them.
    void close()
    {
        if (!m_scope)
            return;
        if (m_scope->container().contains(databaseProvider))
            waitTask(db()->drain());
        m_scope.reset();
    }

private:
    QTemporaryDir m_data;
    std::unique_ptr<ProviderScope> m_scope;
};

} // namespace kv::test
