#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

using WebHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request of a web tool (a search provider's call, one hop of a page fetch).
struct KV_APP_EXPORT WebRequest {
    QByteArray method = "GET";
    QUrl url;              // where to connect; may hold an address literal instead of the name
    WebHeaders headers;    // sent as given; a "Host" header is sent as is and turns HTTP/2 off
    QByteArray body;

    // Names the request in failure texts when url holds an address literal (defaults to url).
    QUrl reportUrl;
    // The name the TLS certificate must carry when url holds an address literal.
    std::optional<QString> peerVerifyName;
    bool noProxy = false;
    bool http2 = true;

    // Zero means none. The head limit runs from the start until the status and headers arrived,
    // the whole limit from the start until the body is complete.
    std::chrono::milliseconds headLimit{0};
    std::chrono::milliseconds totalLimit{0};
    // The body stops by abort once it grew past this many bytes (the chunk crossing it is kept).
    std::optional<qint64> maxBodyBytes;
    // Asked once the head arrived: false stops the request there (the answer has an empty body),
    // so a refusal or redirect is never read to its end.
    std::function<bool(int status, const WebHeaders &headers)> readBody;
};

struct KV_APP_EXPORT WebResponse {
    int status = 0;
    WebHeaders headers;     // as received
    QByteArray body;
    bool truncated = false; // stopped at maxBodyBytes or by readBody

    // The first header of that name (any case), or a null array.
    [[nodiscard]] QByteArray header(const QByteArray &name) const;
};

// The caller's token stopped the request.
class KV_APP_EXPORT WebRequestCancelled : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "Cancelled."; }
};

// Makes the requests of the web tools on QNetworkAccessManager: one manager per request, never
// following redirects. The client holds no connections, so one client may serve any number of
// calls; each request's manager, reply and timers live in shared state that outlasts a caller
// which stopped waiting, and are freed once the reply is over.
class KV_APP_EXPORT WebHttpClient {
public:
    static constexpr std::chrono::milliseconds kConnectLimit{10000};

    explicit WebHttpClient(std::chrono::milliseconds connectLimit = kConnectLimit);

    [[nodiscard]] static std::shared_ptr<WebHttpClient> create(std::chrono::milliseconds connectLimit = kConnectLimit);

    [[nodiscard]] std::chrono::milliseconds connectLimit() const { return m_connectLimit; }

    // Answers every response that has a status, whatever the status (a 503 too: the caller decides
    // with ConnectionException::fromStatus). Throws ConnectionException (converted with `from` against
    // reportUrl) when no status arrived, when a limit ran out, or when a 2xx body broke off; throws
    // WebRequestCancelled when the token was cancelled.
    [[nodiscard]] QCoro::Task<WebResponse> send(WebRequest request, CancellationTokenPtr cancel = {}) const;

private:
    std::chrono::milliseconds m_connectLimit;
};

using WebClientMaker = std::function<std::shared_ptr<WebHttpClient>()>;

// A new client with the standard connection limit per call.
[[nodiscard]] KV_APP_EXPORT WebClientMaker defaultWebClientMaker();

} // namespace kv
