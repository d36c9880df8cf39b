#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// Keeps the processes a command starts from outliving it.
//
// The application is a child subreaper: a process that leaves its command's group or session (setsid,
// a double fork) is re-parented to us instead of to init, so it stays in reach and its exit can be
// waited for here. Each command's environment carries KORVANE_RUN_ID=<our pid>.<n>; every descendant
// inherits it, so /proc/<pid>/environ tells which command a process came from wherever it moved.
// While the command runs, its session, its group and plain ancestry also count, which catches a
// child that cleared its environment. Only processes found this way are signalled.
//
// Reaping never takes the exit of a child some QProcess waits for: only processes recorded as a
// command's (by pid and start time), and zombies outside our session that no pidfd of ours refers to
// (QProcess and the terminal hold one for each child they wait for), are waited for.
class KV_APP_EXPORT ProcessReaper {
public:
    static constexpr const char *kRunIdVariable = "KORVANE_RUN_ID";

    // Makes this process a child subreaper, once; ends every command's processes when the event loop
    // quits or the process exits, and reaps re-parented processes from then on.
    static void becomeSubreaper();

    // A fresh value for kRunIdVariable, one per command.
    [[nodiscard]] static QString newRunId();

    // The command's first process (its QProcess's child) has started.
    static void started(QString runId, qint64 leaderPid);

    // Stops and kills every process of the run (the leader too; its QProcess still reaps it), then
    // reaps those re-parented to us. Ends once they are gone, or after a few seconds.
    [[nodiscard]] static QCoro::Task<void> endRun(QString runId, qint64 leaderPid);

    // QProcess has reaped the leader. Unless the run was ended, what it left running is watched,
    // reaped when it ends, and ended with the application.
    static void finished(QString runId, qint64 leaderPid, bool ended);

    // Ends every process of every command this instance started, pass after pass until one finds
    // none, and reaps what comes back to us; blocking and bounded to a few seconds, for the exit path.
    static void endAllNow();
};

} // namespace kv
