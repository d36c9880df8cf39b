#pragma once
#include "companion/control_records.h"
#include "kv_export.h"

#include <QString>

#include <optional>

namespace kv {

// Joins the panel's facts.
inline const QString kServerSep = QStringLiteral("  ·  ");

// The state line of an engine: text and which colour its dot takes.
struct KV_APP_EXPORT EngineState {
    enum class Tone { fainter, success, faint, warning };
    QString text;
    Tone tone;
};
[[nodiscard]] KV_APP_EXPORT EngineState engineState(const ServerEngineStatus &engine);
// The engine's model, flags and url joined by "  ·  "; the url part is always there.
[[nodiscard]] KV_APP_EXPORT QString engineDetail(const ServerEngineStatus &engine);
// Header facts joined by "  ·  ".
[[nodiscard]] KV_APP_EXPORT QString serverFacts(const ServerStatus &status);

// "0m", "59m", "1h 0m", "1d 1h"; empty when absent.
[[nodiscard]] KV_APP_EXPORT QString formatUptime(std::optional<qint64> seconds);
// The server panel's own sizes: "1023 B", "2 KB", "1.0 MB", "1.5 GB", "1024.0 TB" (units of 1024,
// whole B and KB, one decimal above; halves away from zero).
[[nodiscard]] KV_APP_EXPORT QString formatServerBytes(qint64 bytes);
// MB as "48 GB" or "23.4 GB".
[[nodiscard]] KV_APP_EXPORT QString formatGb(qint64 mb);

} // namespace kv
