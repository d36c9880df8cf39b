#pragma once
#include "kv_export.h"

#include <QAbstractSocket>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <optional>

namespace kv {

enum class ConnectionErrorKind { unauthorized, http, tls, timeout, unreachable, other };

// A failure toward a model server or web service, with a message written for the user.
class KV_APP_EXPORT ConnectionException : public std::exception {
public:
    ConnectionException(ConnectionErrorKind kind, QString message, std::optional<int> statusCode = std::nullopt,
                        QString detail = {});

    [[nodiscard]] ConnectionErrorKind kind() const { return m_kind; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] std::optional<int> statusCode() const { return m_statusCode; }
    // The transport's own words for a connection failure ("Connection refused"), empty when there are none:
    // for callers that talk about something other than a model server.
    [[nodiscard]] const QString &detail() const { return m_detail; }
    [[nodiscard]] bool isRetryable() const;
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

    // Any error raised while requesting uri; a ConnectionException passes unchanged.
    [[nodiscard]] static ConnectionException from(std::exception_ptr error, const QUrl &uri);
    // The outcome of a QNetworkReply without an HTTP status (callers check the status first).
    [[nodiscard]] static ConnectionException fromNetworkError(QNetworkReply::NetworkError error,
                                                              const QString &errorString, const QUrl &uri);
    [[nodiscard]] static ConnectionException fromSocketError(QAbstractSocket::SocketError error,
                                                             const QString &errorString, const QUrl &uri);
    [[nodiscard]] static ConnectionException fromStatus(int status, const QString &body, const QUrl &uri);

    // The message the server's body gives (a JSON "message" member, else the trimmed and cut body).
    [[nodiscard]] static QString messageFromBody(const QString &body);

private:
    ConnectionErrorKind m_kind;
    QString m_message;
    std::optional<int> m_statusCode;
    QString m_detail;
    QByteArray m_what;
};

// A wait that was given a time limit and exceeded it. Our own type: `from` makes it a
// "Timed out waiting for" ConnectionException; one-shot calls hand it on unchanged.
class KV_APP_EXPORT TimeoutException : public std::exception {
public:
    TimeoutException(std::chrono::milliseconds duration, QString message);
    [[nodiscard]] std::chrono::milliseconds duration() const { return m_duration; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    std::chrono::milliseconds m_duration;
    QString m_message;
    QByteArray m_what;
};

// A socket-level failure of a request (refused, reset, TLS, connect timeout …).
class KV_APP_EXPORT SocketException : public std::exception {
public:
    SocketException(QAbstractSocket::SocketError error, QString text);
    [[nodiscard]] QAbstractSocket::SocketError error() const { return m_error; }
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QAbstractSocket::SocketError m_error;
    QString m_text;
    QByteArray m_what;
};

// A failure of the HTTP layer itself (a malformed response, the connection closed before the head).
class KV_APP_EXPORT HttpClientException : public std::exception {
public:
    explicit HttpClientException(QString message);
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

} // namespace kv
