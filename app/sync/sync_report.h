#pragma once
#include "kv_export.h"

#include <QStringList>

namespace kv {

// The outcome of an export, an import, or a whole run.
struct KV_APP_EXPORT SyncReport {
    int sent = 0;             // change files written by the export
    int received = 0;         // incoming upserts applied
    int deleted = 0;          // incoming deletes applied
    int skipped = 0;          // outbox rows left for later: their message is still streaming
    int awaitingDownload = 0; // newer change files (or attachment files) still not downloaded
    QStringList errors;       // one line per failed change, in the order met

    [[nodiscard]] bool isEmpty() const
    {
        return sent == 0 && received == 0 && deleted == 0 && skipped == 0 && awaitingDownload == 0 && errors.isEmpty();
    }
    // A run's report: the export's counts, then the import's; the export's errors first.
    [[nodiscard]] static SyncReport merged(const SyncReport &exported, const SyncReport &imported)
    {
        SyncReport r;
        r.sent = exported.sent;
        r.skipped = exported.skipped;
        r.received = imported.received;
        r.deleted = imported.deleted;
        r.awaitingDownload = imported.awaitingDownload;
        r.errors = exported.errors + imported.errors;
        return r;
    }
    bool operator==(const SyncReport &) const = default;
};

} // namespace kv
