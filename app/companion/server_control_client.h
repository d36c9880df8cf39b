#pragma once
#include "companion/control_records.h"
#include "core/async/cancellation_token.h"
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kv {

enum class ServerControlErrorKind { badRequest, http, locked, needsInstaller, notConfigured, notFound, notPaired, offline, other, timeout };

// A failed control request, with a message written for the user.
class KV_APP_EXPORT ServerControlException : public std::exception {
public:
    ServerControlException(ServerControlErrorKind kind, QString message, std::optional<int> status = std::nullopt);

    [[nodiscard]] ServerControlErrorKind kind() const { return m_kind; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] std::optional<int> status() const { return m_status; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

    // Which of the request's own time limits ran out, if one did.
    enum class Limit { none, connect, answer, size, cancelled };

    // Any failure of a request to url; one of these passes unchanged.
    [[nodiscard]] static ServerControlException from(std::exception_ptr error, const QUrl &url);
    // A reply that ended without an HTTP status.
    [[nodiscard]] static ServerControlException fromNetworkError(QNetworkReply::NetworkError error,
                                                                 const QString &errorString, Limit limit,
                                                                 const QUrl &url);
    [[nodiscard]] static ServerControlException fromResponse(int status, const QString &body, const QUrl &url);

private:
    ServerControlErrorKind m_kind;
    QString m_message;
    std::optional<int> m_status;
    QByteArray m_what;
};

// Time limits and TLS trust of control requests.
struct KV_APP_EXPORT ServerControlOptions {
    std::chrono::milliseconds connectTimeout{8000};    // TCP and TLS until the request is out
    std::chrono::milliseconds timeout{20000};          // the head, then the body again
    std::chrono::milliseconds memoryLimitTimeout{45000};
    std::chrono::milliseconds packageTimeout{120000};
    std::optional<QSslConfiguration> ssl;              // the default configuration when absent
    // What one answer, and one event of a stream, may hold; past it the request is dropped.
    // The largest real ones (model lists, logs) are a few hundred kilobytes.
    qint64 maxAnswerBytes = 16 * 1024 * 1024;
    qint64 maxEventBytes = 16 * 1024 * 1024;
    // Every request of a client made with this ends, its connection closed, when it is cancelled.
    CancellationTokenPtr cancellation;
};

// The failure text of an answer or event past its size limit.
[[nodiscard]] KV_APP_EXPORT QString tooLargeText(qint64 limitBytes);

// The control API of a companion server. Immutable; copies are cheap and share nothing mutable.
// All clients send through one process-wide network manager, so a poll every few seconds reuses
// its TLS connection instead of shaking hands again.
class KV_APP_EXPORT ServerControlClient {
public:
    static constexpr int kControlPort = 8446;

    ServerControlClient(QUrl baseUri, std::optional<QString> token, ServerControlOptions options = {});

    [[nodiscard]] const QUrl &baseUri() const { return m_config->baseUri; }
    [[nodiscard]] const std::optional<QString> &token() const { return m_config->token; }
    [[nodiscard]] const ServerControlOptions &options() const { return m_config->options; }
    // The same client whose requests end when token is cancelled.
    [[nodiscard]] ServerControlClient cancelledBy(CancellationTokenPtr token) const;

    // The control address for what the user typed: a host, a host with a port, or a URL.
    [[nodiscard]] static QUrl controlUrlFor(const QString &host);

    [[nodiscard]] QCoro::Task<ServerStatus> status() const;
    [[nodiscard]] QCoro::Task<PairBundle> keys() const;
    [[nodiscard]] QCoro::Task<PairBundle> pair(QString clientName, QString code) const;
    [[nodiscard]] QCoro::Task<PairingCode> newPairingCode() const;
    [[nodiscard]] QCoro::Task<ControlJson> revoke(QString name) const;
    [[nodiscard]] QCoro::Task<QStringList> logs(ServerEngine engine) const;
    [[nodiscard]] QCoro::Task<companion::ServerMemory> setMemoryLimit(bool automatic, qint64 mb) const;
    [[nodiscard]] QCoro::Task<ControlJson> updatePackage(QByteArray bytes, QString signature, QString version) const;

    // Streamed operations: the request goes out when the stream is first awaited; dropping the
    // stream aborts it. The stream ends after the first event with a result or an error.
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> start(ServerEngine engine) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> stop(ServerEngine engine) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> restart(ServerEngine engine) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> switchModel(ServerEngine engine, QString model, QStringList flags) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> installModel(ServerEngine engine, QString model) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> removeModel(ServerEngine engine, QString model) const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> rotate() const;
    [[nodiscard]] QCoro::AsyncGenerator<ServerEvent> update() const;

    struct Config {
        QUrl baseUri;
        std::optional<QString> token;
        ServerControlOptions options;
        QList<QPair<QByteArray, QByteArray>> extraHeaders; // after the client's own
    };

private:
    std::shared_ptr<const Config> m_config;
};

// Negative when a is older than b, 0 when equal, positive when newer (first three numbers only).
[[nodiscard]] KV_APP_EXPORT int compareVersions(const QString &a, const QString &b);

} // namespace kv
