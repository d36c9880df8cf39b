#pragma once
#include "core/platform/secret_store.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace kv::host {

// The keyring service the host registers for the App: secrets in the system keyring (Secret Service)
// under the App's service name, with no plain-text fallback. Failures throw kv::KeychainError.
// Found as the window's child "kvSecureStorageService".
class SecureStorageService : public QObject {
    Q_OBJECT
public:
    explicit SecureStorageService(QObject *parent = nullptr, QString service = SecretStore::serviceName());

    [[nodiscard]] QString service() const { return m_service; }
    // The backend, for a SecretStore that should go through this service.
    [[nodiscard]] std::shared_ptr<SecretBackend> backend() const { return m_backend; }

    // None when nothing is stored under the key.
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key);
    [[nodiscard]] QCoro::Task<> write(QString key, QString value);
    // Deleting a missing entry is not an error.
    [[nodiscard]] QCoro::Task<> remove(QString key);

private:
    QString m_service;
    std::shared_ptr<SecretBackend> m_backend;
};

} // namespace kv::host
