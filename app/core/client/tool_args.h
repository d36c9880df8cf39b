#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// The parsed JSON object of one tool call. Member order is kept as the model wrote it.
using ToolArgs = nlohmann::ordered_json;

// Defensive readers for tool arguments: a missing or null value takes the default,
// other values are converted through their text form.

// The text form of a JSON value: a string's own text (no quotes), null → empty,
// anything else its compact JSON.
[[nodiscard]] KV_APP_EXPORT QString jsonText(const ToolArgs &value);

[[nodiscard]] KV_APP_EXPORT QString argString(const ToolArgs &args, const char *key, const QString &fallback = {});

// Any JSON number, truncated toward zero and clamped to the integer range (1e300 is safe);
// a string holding a number is read as well. Anything else gives the fallback.
[[nodiscard]] KV_APP_EXPORT std::optional<qint64> jsonInteger(const ToolArgs &value);
[[nodiscard]] KV_APP_EXPORT qint64 argInt(const ToolArgs &args, const char *key, qint64 fallback);

// JSON true/false; the strings "true"/"false" as well.
[[nodiscard]] KV_APP_EXPORT bool argBool(const ToolArgs &args, const char *key, bool fallback);

// Why a call cannot go on: one of the named arguments (paths, globs, note topics) holds a control
// character (U+0000 to U+001F or U+007F). No file name needs one, and a NUL would cut the name short
// on its way to the system. Absent when every named argument is clean.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> controlCharacterRefusal(const ToolArgs &args,
                                                                         const QStringList &keys);

// Compact JSON of a value, never failing on bad UTF-8 (replacement characters instead).
[[nodiscard]] KV_APP_EXPORT std::string dumpJson(const ToolArgs &value, int indent = -1);

} // namespace kv
