#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kv {

// A keychain read that did not answer within the store's limit.
class KV_APP_EXPORT KeychainTimeout : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override;
    [[nodiscard]] static QString text();
};

// Any other failure of the keychain, passed on as the keychain reported it.
class KV_APP_EXPORT KeychainError : public std::exception {
public:
    KeychainError(int code, QString message);
    [[nodiscard]] const char *what() const noexcept override;
    [[nodiscard]] int code() const { return m_code; }
    [[nodiscard]] QString message() const { return m_message; }

private:
    int m_code;
    QString m_message;
    QByteArray m_what;
};

// Where the secrets actually live. The store adds names, the time limit and the delete-on-empty rule.
class KV_APP_EXPORT SecretBackend {
public:
    virtual ~SecretBackend();
    // nullopt when there is no item of that name; other failures throw KeychainError.
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
    [[nodiscard]] virtual QCoro::Task<> write(QString name, QString value) = 0;
    // Removing a missing item is no error.
    [[nodiscard]] virtual QCoro::Task<> remove(QString name) = 0;
    // Every item this backend holds for the program, whatever its name.
    [[nodiscard]] virtual QCoro::Task<> removeAll() = 0;
};

// The system keyring through the Secret Service (qtkeychain, never its plaintext fallback).
class KV_APP_EXPORT KeyringBackend : public SecretBackend {
public:
    explicit KeyringBackend(QString serviceName);
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString name) override;
    [[nodiscard]] QCoro::Task<> write(QString name, QString value) override;
    [[nodiscard]] QCoro::Task<> remove(QString name) override;
    // Found on the Secret Service by the attribute the keychain library gives each item ("server" = the
    // service name), so items no setting names any more (a replaced connection's password) go too.
    [[nodiscard]] QCoro::Task<> removeAll() override;

private:
    QString m_service;
};

// The one access to secrets: API keys, device tokens and database passwords.
class KV_APP_EXPORT SecretStore {
public:
    static constexpr std::chrono::milliseconds kDefaultReadLimit{20000};

    // Without a backend, the system keyring under serviceName().
    explicit SecretStore(std::shared_ptr<SecretBackend> backend = {},
                         std::chrono::milliseconds readLimit = kDefaultReadLimit);

    // nullopt when there is no such item. Throws KeychainTimeout when the keychain does not answer in time.
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString name) const;
    // An empty value deletes the item.
    [[nodiscard]] QCoro::Task<> write(QString name, QString value) const;
    [[nodiscard]] QCoro::Task<> remove(QString name) const;
    // Every secret of the program (Delete all data).
    [[nodiscard]] QCoro::Task<> removeAll() const;

    // A search provider's key (providerKeyName), read from the keychain once and kept, since every reply
    // asks for it; writing or deleting any search key through any store makes the next call read again.
    [[nodiscard]] QCoro::Task<std::optional<QString>> readSearchKey(QString provider) const;

    [[nodiscard]] static QString serviceName();
    [[nodiscard]] static QString profileKeyName(const QString &id);
    [[nodiscard]] static QString providerKeyName(const QString &provider);
    [[nodiscard]] static QString serverTokenName(const QString &id);

private:
    // Complete here: g++ 12 crashes on coroutines that copy a store holding a pointer to an incomplete type.
    struct SearchKeyCache {
        quint64 generation = 0;
        QHash<QString, std::optional<QString>> values;
    };

    std::shared_ptr<SecretBackend> m_backend;
    std::chrono::milliseconds m_readLimit;
    std::shared_ptr<SearchKeyCache> m_searchKeys; // shared by copies
};

} // namespace kv
