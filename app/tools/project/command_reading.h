#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// One program a command line runs, as the command guard's rules see it.
struct KV_APP_EXPORT ReadCommand {
    QStringList words; // the program's base name and its arguments; wrappers and git's global options removed
    QString text;      // the words joined by blanks, then the redirections
    int pipeline = 0;  // programs joined by "|" share the number
};

struct KV_APP_EXPORT CommandReading {
    QList<ReadCommand> commands; // also those of substitutions and of `sh -c` strings
    // The first thing found that makes the line dangerous whatever the patterns say: what cannot be
    // judged before it runs, writes outside the project, signals to every process.
    std::optional<QString> danger;
};

// Reads a command line as the shell will run it in `projectFolder` (absent: a folder that is not
// the home folder and holds nothing, so only relative paths that stay below it count as inside).
[[nodiscard]] KV_APP_EXPORT CommandReading readCommandLine(const QString &command,
                                                          const std::optional<QString> &projectFolder);

} // namespace kv
