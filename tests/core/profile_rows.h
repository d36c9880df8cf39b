/*
 * Helpers that add, read, change and remove rows of the profiles table for tests. The functions
 * that take a database wrap small jobs for db.run() and wait for them with waitTask(), so the
 * effect is in place when they return.
 */
#pragma once
#include "data/app_database.h"
#include "wait_task.h"

#include <QUuid>

#include <functional>

// Profile rows written and read straight through the store's jobs.
namespace kv::test {

inline QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

inline QString addProfile(AppDatabase &db, const QString &name, const QString &baseUrl, const QString &serverType,
                          qint64 sortOrder = 0)
{
    const QString id = newId();
    const QDateTime now = QDateTime::currentDateTime();
    ProfilesCompanion p = ProfilesCompanion::insert(id, name, baseUrl, now, now);
    p.serverType = serverType;
    p.sortOrder = sortOrder;
    const auto insert = [p](DbContext &ctx) { ctx.insert(p); };
    waitTask(db.run(insert));
    return id;
}

inline std::optional<Profile> storedProfile(AppDatabase &db, const QString &id)
{
    const auto read = [id](DbContext &ctx) {
        return ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM \"profiles\" WHERE \"id\" = ?"), {id});
    };
    return waitTask(db.run(read));
}

// Needs a stored row for id, since the result of the read is used unchecked. Reading and writing
// are two separate jobs, so this is not one atomic step.
inline void changeProfile(AppDatabase &db, const QString &id, const std::function<void(ProfilesCompanion &)> &edit)
{
    ProfilesCompanion c = storedProfile(db, id)->toCompanion();
    edit(c);
    const auto write = [c](DbContext &ctx) { ctx.upsert(c); };
    waitTask(db.run(write));
}

inline void removeProfile(AppDatabase &db, const QString &id)
{
    const auto remove = [id](DbContext &ctx) {
        ctx.execute(QStringLiteral("DELETE FROM \"profiles\" WHERE \"id\" = ?"), {id});
        // Marks the table by name, as the DELETE goes through as plain SQL.
        ctx.touch(QStringLiteral("profiles"));
    };
    waitTask(db.run(remove));
}

} // namespace kv::test
