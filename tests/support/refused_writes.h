#pragma once
#include "data/app_database.h"
#include "wait_task.h"

namespace kv::test {

// The store refuses every insert and update of one table from now on, with message as SQLite's
// error.
inline void refuseWrites(AppDatabase &db, const QString &table,
                         const QString &message = QStringLiteral("database or disk is full"))
{
    const QString sql = QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %2 ON %1 BEGIN SELECT RAISE(ABORT, '")
                        + message + QStringLiteral("'); END");
    waitTask(db.run([sql, table](DbContext &ctx) {
        ctx.execute(sql.arg(table, QStringLiteral("INSERT")));
        ctx.execute(sql.arg(table, QStringLiteral("UPDATE")));
    }));
}

} // namespace kv::test
