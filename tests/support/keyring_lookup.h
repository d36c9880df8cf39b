#pragma once
#include <QString>
#include <QStringList>

#include <optional>

namespace kv::test {

// What the keyring holds for an item, asked from outside the process (secret-tool); none when absent.
[[nodiscard]] std::optional<QString> secretToolLookup(const QString &item);

// The names ("user" attribute) of every keyring item of the program, locked ones too (secret-tool search --all).
[[nodiscard]] QStringList secretToolItems();

} // namespace kv::test
