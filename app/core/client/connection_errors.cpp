/*
 * Turns exceptions, socket errors, network reply errors and HTTP status codes into one
 * ConnectionException with a kind and a readable message. The from functions are the entry points,
 * and the helpers at the top hold the wording for each failure. Network errors partly reuse the
 * socket path, where the error text decides if the code does not.
 */
#include "core/client/connection_errors.h"

#include <QRegularExpression>

namespace kv {

namespace {

QString hostOf(const QUrl &uri)
{
    return uri.host();
}

ConnectionException dropped(const QString &host, const QString &detail)
{
    // Filling both places in one arg() call keeps a percent sequence inside host from being taken
    // for a placeholder. The raw detail is shown in the message and also kept by itself.
    return ConnectionException(
        ConnectionErrorKind::other,
        QStringLiteral("%1 dropped the connection part-way through. The server is reachable, so its engine may have "
                       "stopped on this request: look at the engine's logs in the Server panel. (%2)")
            .arg(host, detail),
        std::nullopt, detail);
}

ConnectionException tlsFailure(const QString &host, const QString &detail)
{
    return ConnectionException(
        ConnectionErrorKind::tls,
        QStringLiteral("TLS failure talking to %1. Check the certificate and that the URL uses the right scheme.").arg(host),
        std::nullopt, detail);
}

ConnectionException waitTimeout(const QString &host)
{
    return ConnectionException(ConnectionErrorKind::timeout,
                               QStringLiteral("Timed out waiting for %1. The server may be busy or asleep.").arg(host));
}

ConnectionException connectTimeout(const QString &host)
{
    return ConnectionException(ConnectionErrorKind::timeout,
                               QStringLiteral("Timed out connecting to %1. Is Tailscale connected?").arg(host));
}

ConnectionException unreachable(const QString &host, const QString &text)
{
    return ConnectionException(
        ConnectionErrorKind::unreachable,
        QStringLiteral("Cannot reach %1. Check the URL and that Tailscale is connected. (%2)").arg(host, text),
        std::nullopt, text);
}

// Rule 5: a client-level failure that is not a socket error.
ConnectionException clientFailure(const QString &host, const QString &message)
{
    // Here a closed connection can be known only by its text, so the match ignores case; anything
    // else is reported as unreachable.
    if (message.toLower().contains(QLatin1String("connection closed")))
        return dropped(host, message);
    return ConnectionException(ConnectionErrorKind::unreachable, QStringLiteral("Cannot reach %1: %2").arg(host, message),
                               std::nullopt, message);
}

} // namespace

// The UTF-8 copy is made from m_message, because the parameter has already been moved from. This
// relies on m_message being declared before m_what.
ConnectionException::ConnectionException(ConnectionErrorKind kind, QString message, std::optional<int> statusCode,
                                         QString detail)
    : m_kind(kind)
    , m_message(std::move(message))
    , m_statusCode(statusCode)
    , m_detail(std::move(detail))
    , m_what(m_message.toUtf8())
{
}

bool ConnectionException::isRetryable() const
{
    // Gateway and availability statuses count as temporary whatever the message says.
    if (m_statusCode && (*m_statusCode == 502 || *m_statusCode == 503 || *m_statusCode == 504))
        return true;
    // Otherwise the wording decides, and that can include text from the server: "HTTP 500 from
    // host: restarting" is retryable, "HTTP 500 from host" is not. Rewording a message can
    // therefore change retry behaviour.
    const QString lower = m_message.toLower();
    return lower.contains(QLatin1String("retry")) || lower.contains(QLatin1String("restarting"));
}

ConnectionException ConnectionException::from(std::exception_ptr error, const QUrl &uri)
{
    const QString host = hostOf(uri);
    try {
        // Rethrowing is how the type held by the pointer is found, so error must not be null. The
        // specific handlers stand before the std::exception one, which would otherwise take any of
        // them derived from it and lose their kind.
        std::rethrow_exception(error);
    } catch (const ConnectionException &e) {
        // Already classified, so its kind, status and detail pass through unchanged.
        return e;
    } catch (const TimeoutException &) {
        // This limit may expire in the middle of a reply, hence the "waiting" wording, while
        // socket timeouts are reported as "connecting". The exception's own message is not used.
        return waitTimeout(host);
    } catch (const SocketException &e) {
        return fromSocketError(e.error(), e.text(), uri);
    } catch (const HttpClientException &e) {
        return clientFailure(host, e.message());
    } catch (const std::exception &e) {
        return ConnectionException(ConnectionErrorKind::other, QString::fromUtf8(e.what()));
    } catch (...) {
        return ConnectionException(ConnectionErrorKind::other, QStringLiteral("Unknown error"));
    }
}

ConnectionException ConnectionException::fromSocketError(QAbstractSocket::SocketError error, const QString &errorString,
                                                         const QUrl &uri)
{
    const QString host = hostOf(uri);
    switch (error) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return tlsFailure(host, errorString);
    case QAbstractSocket::SocketTimeoutError:
        return connectTimeout(host);
    case QAbstractSocket::RemoteHostClosedError:
        return dropped(host, errorString);
    default:
        break;
    }
    // The code did not settle it, so the text is searched in lower case: "Connection reset by
    // peer" counts as dropped, "Connection refused" falls through to unreachable.
    const QString lower = errorString.toLower();
    if (lower.contains(QLatin1String("timed out")))
        return connectTimeout(host);
    if (lower.contains(QLatin1String("reset by peer")) || lower.contains(QLatin1String("broken pipe")))
        return dropped(host, errorString);
    return unreachable(host, errorString);
}

ConnectionException ConnectionException::fromNetworkError(QNetworkReply::NetworkError error, const QString &errorString,
                                                          const QUrl &uri)
{
    const QString host = hostOf(uri);
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return tlsFailure(host, errorString);
    case QNetworkReply::TimeoutError:
        return connectTimeout(host);
    case QNetworkReply::RemoteHostClosedError:
        return dropped(host, errorString);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
        // UnknownSocketError matches no case in fromSocketError, so the error text alone picks the
        // result. A proxy timeout whose text says "timed out" becomes a connect timeout, for
        // example.
        return fromSocketError(QAbstractSocket::UnknownSocketError, errorString, uri);
    default:
        return clientFailure(host, errorString);
    }
}

QString ConnectionException::messageFromBody(const QString &body)
{
    // Takes the first "message" string at any depth without parsing the body, so it also works on
    // JSON that is cut off later. Escaped quotes do not end the match, but escapes stay undecoded:
    // a \n in the body remains a backslash and an n.
    static const QRegularExpression messageMember(QStringLiteral(R"re("message"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
    const QRegularExpressionMatch m = messageMember.match(body);
    if (m.hasMatch())
        return m.captured(1);
    // The length is tested before trimming. A body of 200 characters is returned whole, one of 201
    // is cut to 200 plus an ellipsis.
    if (body.size() <= 200)
        return body.trimmed();
    return body.left(200) + QChar(0x2026);
}

ConnectionException ConnectionException::fromStatus(int status, const QString &body, const QUrl &uri)
{
    // A rejected key gets a fixed message and its own kind; the body is not consulted.
    if (status == 401 || status == 403) {
        return ConnectionException(ConnectionErrorKind::unauthorized,
                                   QStringLiteral("The server rejected the API key (HTTP %1).").arg(status), status);
    }
    QString message = QStringLiteral("HTTP %1 from %2").arg(status).arg(hostOf(uri));
    const QString extracted = messageFromBody(body);
    // An empty or blank body adds nothing, which avoids a dangling colon. Status 503 with
    // {"message":"loading"} ends in ": loading".
    if (!extracted.isEmpty())
        message += QStringLiteral(": ") + extracted;
    return ConnectionException(ConnectionErrorKind::http, message, status);
}

// As in ConnectionException, the UTF-8 copy reads the member, not the moved-from parameter, so
// m_message must be initialized first.
TimeoutException::TimeoutException(std::chrono::milliseconds duration, QString message)
    : m_duration(duration), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

SocketException::SocketException(QAbstractSocket::SocketError error, QString text)
    : m_error(error), m_text(std::move(text)), m_what(m_text.toUtf8())
{
}

HttpClientException::HttpClientException(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

} // namespace kv
