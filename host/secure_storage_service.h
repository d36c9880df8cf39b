#pragma once
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kv::host {

// A keyring failure other than a missing entry, with the keyring's own description.
class SecureStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Secrets in the system keyring (Secret Service), under the service "korvane" with the key as
// the user attribute. There is no plain-text fallback: without a keyring every call fails.
// Found as the window's child "kvSecureStorageService".
class SecureStorageService : public QObject {
    Q_OBJECT
public:
    explicit SecureStorageService(QObject *parent = nullptr, QString service = QStringLiteral("korvane"));

    [[nodiscard]] QString service() const { return m_service; }

    // None when nothing is stored under the key.
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<> write(QString key, QString value);
    // Deleting a missing entry is not an error.
    QCoro::Task<> remove(QString key);

private:
    QString m_service;
};

} // namespace kv::host
