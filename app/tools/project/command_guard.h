#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

enum class CommandRisk { normal, dangerous, blocked };

// Sorts a shell command line: blocked lines are refused before anything is asked, dangerous ones are
// asked every time, normal ones follow the tool's tier.
class KV_APP_EXPORT CommandGuard {
public:
    // The pieces between ";", "&&", "||", "|" and line feeds, trimmed, empty ones dropped.
    [[nodiscard]] static QStringList parts(const QString &command);
    [[nodiscard]] static std::optional<QString> blockedReason(const QString &command);
    [[nodiscard]] static CommandRisk classify(const QString &command);
};

} // namespace kv
