#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace kv {

// Text that does not have the expected form (a JSON value of the wrong type, a bad number).
class KV_APP_EXPORT FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kv

// Small readers for the JSON that model servers send.
namespace kv::wire {

using Json = nlohmann::ordered_json;

// "Turned into text": a string's own text, anything else its compact JSON (null gives "null").
[[nodiscard]] KV_APP_EXPORT QString text(const Json &value);
// The member's text, or none when it is missing or null.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> optText(const Json &object, const char *key);
// A member that is a non-empty JSON string, or none.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> nonEmptyString(const Json &object, const char *key);
// The member when the value is an object holding it (null included), else nullptr.
[[nodiscard]] KV_APP_EXPORT const Json *member(const Json &object, const char *key);
// A JSON number as an integer (reals truncated); none for anything else.
[[nodiscard]] KV_APP_EXPORT std::optional<qint64> integer(const Json &value);
[[nodiscard]] KV_APP_EXPORT QStringList textList(const Json &value);
// UTF-8 JSON text, never failing on invalid UTF-8 (replacement characters instead).
[[nodiscard]] KV_APP_EXPORT QByteArray dump(const Json &value);
[[nodiscard]] KV_APP_EXPORT std::string utf8(const QString &text);
// Throws FormatError naming the expected and the found type.
[[noreturn]] KV_APP_EXPORT void wrongType(const Json &value, const char *expected);
[[nodiscard]] KV_APP_EXPORT Json parse(const QByteArray &bytes); // discarded value when not JSON

} // namespace kv::wire
