/*
 * Forwards reads, writes and removals of secrets to one shared keyring backend built for the
 * service name.
 */
#include "secure_storage_service.h"

namespace kv::host {

SecureStorageService::SecureStorageService(QObject *parent, QString service)
    : QObject(parent)
    , m_service(std::move(service))
    , m_backend(std::make_shared<KeyringBackend>(m_service))
{
    setObjectName(QStringLiteral("kvSecureStorageService"));
}

QCoro::Task<std::optional<QString>> SecureStorageService::read(QString key)
{
    // This copy lives in the coroutine frame and keeps the backend alive if the service object is
    // destroyed while the call is suspended.
    const std::shared_ptr<SecretBackend> backend = m_backend;
    co_return co_await backend->read(std::move(key));
}

QCoro::Task<> SecureStorageService::write(QString key, QString value)
{
    const std::shared_ptr<SecretBackend> backend = m_backend;
    co_await backend->write(std::move(key), std::move(value));
}

QCoro::Task<> SecureStorageService::remove(QString key)
{
    const std::shared_ptr<SecretBackend> backend = m_backend;
    co_await backend->remove(std::move(key));
}

} // namespace kv::host
