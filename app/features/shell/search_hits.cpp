#include "features/shell/search_hits.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

void SearchHits::watch(const QString &query)
{
    m_live = databaseProvider.read()->watchSearch(query);
    const LiveQueryBase *live = m_live.get();
    connect(m_live.get(), &LiveQueryBase::updated, this, [this, live] {
        if (m_live.get() == live)
            Q_EMIT updated();
    });
}

void SearchHits::stop()
{
    m_live.reset();
}

QList<SearchHit> SearchHits::hits() const
{
    return m_live ? m_live->value().value_or(QList<SearchHit>()) : QList<SearchHit>();
}

std::optional<QString> SearchHits::error() const
{
    if (!m_live || !m_live->hasError() || m_live->value())
        return std::nullopt;
    return m_live->errorMessage();
}

} // namespace kv
