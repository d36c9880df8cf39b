#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// What a read straight from the Secret Service found. `answered` is false where this read cannot
// give the keychain library's answer (no Secret Service, a locked item that needs a prompt, an item
// of another format, several items of one name, any failure on the way): the caller then asks the
// keychain library, which handles all of those.
struct KV_APP_EXPORT SecretServiceRead {
    bool answered = false;
    std::optional<QString> value; // nullopt: no such item
};

// Reads the text item the keychain library stored for `name` under `service`, over the session bus
// without loading the library (and the GLib stack behind it). The secret travels encrypted: the
// Secret Service's Diffie-Hellman session with AES-128-CBC.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<SecretServiceRead> readSecretServiceItem(QString service, QString name);

// Deletes every item the keychain library stored under `service`, whatever its name; a locked one
// fails with the keyring's own message (KeychainError).
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> removeSecretServiceItems(QString service);

} // namespace kv
