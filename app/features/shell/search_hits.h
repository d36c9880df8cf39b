#pragma once
#include "data/live_query.h"
#include "data/search_hit.h"
#include "kv_export.h"

#include <QObject>
#include <QString>

#include <optional>

namespace kv {

// The store's matches for one search text at a time, read again whenever the store changes. The
// store folds the re-runs a streaming reply asks for: one running, one waiting.
class KV_APP_EXPORT SearchHits : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts watching query; the previous query's results are dropped and never reported.
    void watch(const QString &query);
    void stop();
    [[nodiscard]] bool watching() const { return m_live != nullptr; }

    // The hits of the latest read (none before the first one).
    [[nodiscard]] QList<SearchHit> hits() const;
    // Why the search failed, when it has no hits to show.
    [[nodiscard]] std::optional<QString> error() const;

Q_SIGNALS:
    // A read of the current query finished.
    void updated();

private:
    LiveQueryPtr<QList<SearchHit>> m_live;
};

} // namespace kv
