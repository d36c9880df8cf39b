/*
 * Adds, reads, edits and removes profile rows, waiting for each store task to finish so that a
 * test's next step sees the result. The id returned by addProfile is the key the other helpers
 * take.
 */
#pragma once
#include "data/app_database.h"
#include "new_id.h"
#include "wait_task.h"


#include <functional>

// Profile rows for provider tests, written through the store.
namespace kv::test {

inline QString addProfile(AppDatabase &db, const QString &name, const QString &baseUrl, const QString &serverType,
                          qint64 sortOrder = 0)
{
    const QString id = newId();
    const QDateTime now = QDateTime::currentDateTime();
    ProfilePatch p = ProfilePatch::insert(id, name, baseUrl, now, now);
    p.serverType = serverType;
    p.sortOrder = sortOrder;
    waitTask(db.upsertProfile(p));
    return id;
}

inline std::optional<Profile> storedProfile(AppDatabase &db, const QString &id)
{
    return waitTask(db.getProfile(id));
}

// The row must exist. edit receives a patch made from the stored row, so it needs to set only what
// changes.
inline void changeProfile(AppDatabase &db, const QString &id, const std::function<void(ProfilePatch &)> &edit)
{
    ProfilePatch c = storedProfile(db, id)->toPatch();
    edit(c);
    waitTask(db.upsertProfile(c));
}

inline void removeProfile(AppDatabase &db, const QString &id)
{
    waitTask(db.deleteProfile(id));
}

} // namespace kv::test
