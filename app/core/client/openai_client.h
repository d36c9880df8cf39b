#pragma once
#include "core/client/chat_delta.h"
#include "core/client/chat_request.h"
#include "core/client/model_info.h"
#include "core/client/server_types.h"
#include "kv_export.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace kv {

class ThinkTagSplitter;

// A whole HTTP response: status, headers (names in lower case) and body.
struct KV_APP_EXPORT HttpResponse {
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    [[nodiscard]] QString text() const { return QString::fromUtf8(body); }
    [[nodiscard]] QByteArray header(const QByteArray &lowerName) const;
};

// The client of one model server (one connection profile). Immutable and cheap to copy; every
// request opens a connection of its own, so cancelling one never touches another.
class KV_APP_EXPORT OpenAiClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};

    OpenAiClient(std::optional<QString> apiKey, QUrl baseUrl, ServerType type,
                 std::chrono::milliseconds timeout = kDefaultTimeout,
                 std::chrono::milliseconds connectTimeout = kConnectTimeout);

    [[nodiscard]] const QUrl &baseUrl() const { return m_baseUrl; }
    [[nodiscard]] const std::optional<QString> &apiKey() const { return m_apiKey; }
    [[nodiscard]] ServerType type() const { return m_type; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }
    [[nodiscard]] std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }

    // The URL with every trailing "/" removed from its path.
    [[nodiscard]] static QUrl normalise(QUrl url);
    // The base path followed by path (a "/" put in front when missing).
    [[nodiscard]] QUrl resolve(const QString &path) const;
    // Accept: application/json, and Authorization: Bearer <key> for a non-empty key.
    [[nodiscard]] QList<QPair<QByteArray, QByteArray>> headers() const;

    // The whole response whatever its status; transport failures and the time limit throw
    // ConnectionException.
    [[nodiscard]] QCoro::Task<HttpResponse> get(QString path,
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    [[nodiscard]] QCoro::Task<HttpResponse> postJson(QString path, nlohmann::ordered_json body,
                                                     std::chrono::milliseconds timeout) const;

    // GET /v1/models; a status other than 200 throws ConnectionException, a body that is not
    // JSON nlohmann's parse error.
    [[nodiscard]] QCoro::Task<QList<ModelInfo>> listModels() const;
    [[nodiscard]] static QList<ModelInfo> parseModels(const QByteArray &body) { return ModelInfo::parseList(body); }

    // A lazy stream of one chat completion: the POST starts when the stream is first awaited
    // (begin()) and is aborted when the stream is dropped. Failures arrive as a thrown
    // ConnectionException from the iteration; the stream then ends.
    [[nodiscard]] QCoro::AsyncGenerator<ChatDelta> streamChat(ChatRequest request) const;

    // One data event of the stream (UTF-8); none for text that is not a JSON object or carries
    // nothing. Throws ConnectionException (kind http) for an error chunk, FormatError for wrong types.
    [[nodiscard]] static std::optional<ChatDelta> parseChunk(QByteArrayView data, ThinkTagSplitter &splitter,
                                                              const QString *knownModel = nullptr);

private:
    QUrl m_baseUrl;
    std::optional<QString> m_apiKey;
    ServerType m_type;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_connectTimeout;
};

} // namespace kv
