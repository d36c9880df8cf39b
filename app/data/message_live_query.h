#pragma once
#include "data/live_query.h"
#include "data/records.h"

namespace kv {

// A conversation's transcript, live. A streaming flush updates one row: only the updated rows
// are read again and patched into the cached list; inserts and deletes read the whole transcript.
class KV_APP_EXPORT MessageLiveQuery : public LiveQuery<QList<Message>> {
public:
    MessageLiveQuery(AppDatabase *db, QString conversationId);

protected:
    void tablesChanged(const TouchSet &touched) override;
    Query nextQuery() override;

private:
    QString m_conversationId;
    bool m_full = true;
    QSet<QString> m_rows;
};

} // namespace kv
