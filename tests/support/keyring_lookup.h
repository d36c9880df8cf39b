#pragma once
#include <QString>

#include <optional>

namespace kv::test {

// What the keyring holds for an item, asked from outside the process (secret-tool); none when absent.
[[nodiscard]] std::optional<QString> secretToolLookup(const QString &item);

} // namespace kv::test
