#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "core/client/tool_records.h"
#include "core/process/tool_environment.h"
#include "tools/tool_context.h"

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
    bool confined = false; // ran under the kernel's confinement

    // Both streams trimmed; one alone when the other is empty, else joined by "--- stderr ---".
    [[nodiscard]] QString combined() const;
    // Exit code, duration and how the run ended, as a tool result reports them.
    [[nodiscard]] ToolMeta meta() const;
};

// Where a run the user did not approve on the permission sheet may write: beneath the project folder
// and a private temporary folder (TMPDIR) made for the run, nowhere else; it reads everything but the
// user's secret folders and signals only its own processes.
struct KV_APP_EXPORT Confinement {
    QString projectRoot;
    QStringList alsoWritable; // the application's own folders the run keeps state in (made when missing)
};

struct KV_APP_EXPORT RunProcessOptions {
    CancellationTokenPtr cancel;
    std::optional<QString> cwd;
    std::optional<QMap<QString, QString>> environment; // extra variables, set last
    qint64 maxCaptureBytes = 4194304;                   // characters kept across both streams
    std::optional<QString> stdin;
    std::chrono::milliseconds timeout{60000};
    std::optional<Confinement> confinement;
    // The run's private temporary folder, when its caller made one (to plan a file in it); with a
    // confinement and none given, the run makes its own.
    std::optional<QString> tempFolder;
};

// Added to a confined run's output when something was refused, so the model knows why.
inline constexpr const char *kConfinedNote =
    "(This command ran confined to the project folder: writing outside it, and signalling processes it did "
    "not start, is refused.)";

// Runs a program directly (no shell) in the tool environment, in its own session. On the time limit
// or cancellation every process of the run is stopped, killed and reaped before the answer, also
// those that left its group or session (see ProcessReaper). Output is decoded as UTF-8
// with replacement characters. A program that cannot start gives exit code 127 and
// "Could not start <exe>: <reason>" on stderr.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<ProcessOutput> runProcess(QString executable, QStringList arguments,
                                                                  RunProcessOptions options = {});

// Whether this system's kernel can confine runs (Landlock).
[[nodiscard]] KV_APP_EXPORT bool canConfineProcesses();

// The confinement of what a tool call starts: none when the user approved this very call on the sheet.
[[nodiscard]] KV_APP_EXPORT std::optional<Confinement> confinementFor(const ToolContext &context,
                                                                       QString projectRoot);

// The folders a confined run cannot read: ~/.ssh, ~/.gnupg, the keyring folder, the application's data.
[[nodiscard]] KV_APP_EXPORT QStringList secretFolders();

// The first PATH entry (of the tool environment) holding a file of that name.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> which(QString name);

} // namespace kv
