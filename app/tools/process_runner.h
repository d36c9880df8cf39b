#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kv {

// The outcome of one child-process run; a run never fails, it reports.
struct KV_APP_EXPORT ProcessOutput {
    QString stdout;
    QString stderr;
    int exitCode = 0; // a signal death is minus the signal number
    std::chrono::milliseconds duration{0};
    bool timedOut = false;
    bool cancelled = false;

    // Both streams trimmed; one alone when the other is empty, else joined by "--- stderr ---".
    [[nodiscard]] QString combined() const;
    // Exit code, duration and how the run ended, as a tool result reports them.
    [[nodiscard]] ToolMeta meta() const;
};

struct KV_APP_EXPORT RunProcessOptions {
    CancellationTokenPtr cancel;
    std::optional<QString> cwd;
    std::optional<QMap<QString, QString>> environment; // extra variables, set last
    qint64 maxCaptureBytes = 4194304;                   // characters kept across both streams
    std::optional<QString> stdin;
    std::chrono::milliseconds timeout{60000};
};

// Runs a program directly (no shell) in the tool environment, in its own session. On the time limit
// or cancellation every process of the run is stopped, killed and reaped before the answer, also
// those that left its group or session (see ProcessReaper). Output is decoded as UTF-8
// with replacement characters. A program that cannot start gives exit code 127 and
// "Could not start <exe>: <reason>" on stderr.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<ProcessOutput> runProcess(QString executable, QStringList arguments,
                                                                  RunProcessOptions options = {});

// The application's environment with a developer-friendly PATH, TERM=dumb, NO_COLOR=1 and CI.
[[nodiscard]] KV_APP_EXPORT QMap<QString, QString> toolEnvironment(
    const std::optional<QMap<QString, QString>> &extra = std::nullopt);

// The first PATH entry (of the tool environment) holding a file of that name.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> which(QString name);

} // namespace kv
