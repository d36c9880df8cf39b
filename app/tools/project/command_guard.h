#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

enum class CommandRisk { normal, dangerous, blocked };

struct KV_APP_EXPORT CommandVerdict {
    CommandRisk risk = CommandRisk::normal;
    QString reason; // why it is blocked or dangerous; empty when normal
};

// Sorts a shell command line: blocked lines are refused before anything is asked, dangerous ones are
// asked every time, normal ones follow the tool's tier. The rules apply to every program the shell
// will run, read through quotes, escapes, substitutions, `sh -c` strings and wrappers such as env;
// what cannot be known before it runs counts as dangerous.
class KV_APP_EXPORT CommandGuard {
public:
    // Longer command lines are not read (they are judged on the UI thread): they count as dangerous.
    static constexpr qsizetype kMaxReadLength = 32768;

    // The pieces between ";", "&&", "||", "|" and line feeds, trimmed, empty ones dropped.
    [[nodiscard]] static QStringList parts(const QString &command);
    [[nodiscard]] static std::optional<QString> blockedReason(const QString &command);
    // projectFolder: where the command runs; writes that land outside it are dangerous.
    [[nodiscard]] static CommandRisk classify(const QString &command,
                                              const std::optional<QString> &projectFolder = std::nullopt);
    [[nodiscard]] static CommandVerdict judge(const QString &command,
                                              const std::optional<QString> &projectFolder = std::nullopt);
    // The command's lines as a reader sees them: split at line feeds and the other characters that
    // start a new line on screen.
    [[nodiscard]] static QStringList lines(const QString &command);
};

} // namespace kv
