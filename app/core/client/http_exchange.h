#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>

class QTcpSocket;

namespace kv {

// One HTTP/1.1 request on a connection of its own (plain or TLS), for the model servers.
// QNetworkAccessManager is not used here: Qt 6.4 sometimes reports a chunked body cut off by a
// closed connection as a normal end, which would pass a crashed engine's half reply as complete.
// This reader knows the framing, so a cut body is always a failure. Redirects are never followed.
class KV_APP_EXPORT HttpExchange : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method = "GET";
        QUrl url;
        Headers headers;
        QByteArray body;
    };

    explicit HttpExchange(Request request, QObject *parent = nullptr);
    ~HttpExchange() override;

    // Time limits, set before start(): connecting (TCP and TLS), the response head counted from
    // the request being written, and the whole exchange counted from start(). Zero means none.
    void setConnectTimeout(std::chrono::milliseconds limit) { m_connectLimit = limit; }
    void setHeadTimeout(std::chrono::milliseconds limit) { m_headLimit = limit; }
    void setTotalTimeout(std::chrono::milliseconds limit) { m_totalLimit = limit; }

    void start();
    // Closes the connection at once; nothing more happens after it.
    void abort();

    [[nodiscard]] const QUrl &url() const { return m_request.url; }
    [[nodiscard]] bool hasHead() const { return m_status != 0; }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] const Headers &headers() const { return m_headers; } // names in lower case
    [[nodiscard]] QByteArray header(const QByteArray &lowerName) const;
    // Body bytes received since the last call (framing removed).
    [[nodiscard]] QByteArray takeBody();
    [[nodiscard]] bool hasBody() const { return !m_body.isEmpty(); }
    // The whole body arrived, or the exchange failed.
    [[nodiscard]] bool isFinished() const { return m_finished; }
    // The failure (SocketException, TimeoutException, HttpClientException), or null.
    [[nodiscard]] std::exception_ptr failure() const { return m_failure; }

    // Awaitable: ready at once when body bytes wait or the exchange is over, else resumes after
    // the next change (head, body bytes, end or failure). abort() drops the waiter.
    struct ProgressAwaiter {
        HttpExchange *exchange;
        bool await_ready() const noexcept { return exchange->m_finished || exchange->hasBody(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { exchange->m_waiter = handle; }
        void await_resume() const noexcept {}
    };
    [[nodiscard]] ProgressAwaiter progress() { return ProgressAwaiter{this}; }

Q_SIGNALS:
    void progressed();

private:
    enum class BodyMode { None, Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    Request m_request;
    QTcpSocket *m_socket = nullptr;
    std::chrono::milliseconds m_connectLimit{0};
    std::chrono::milliseconds m_headLimit{0};
    std::chrono::milliseconds m_totalLimit{0};
    QTimer m_connectTimer;
    QTimer m_headTimer;
    QTimer m_totalTimer;

    QByteArray m_in;          // raw bytes not yet parsed
    qsizetype m_inPos = 0;    // parse position in m_in
    int m_status = 0;
    Headers m_headers;
    BodyMode m_mode = BodyMode::None;
    qint64 m_remaining = 0;   // of a Length body or of the current chunk
    ChunkState m_chunkState = ChunkState::Size;
    QByteArray m_body;
    bool m_finished = false;
    bool m_aborted = false;
    bool m_sent = false;
    std::exception_ptr m_failure;
    std::coroutine_handle<> m_waiter;

    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void fail(std::exception_ptr failure);
    void finish();
    void notify();
    void closeSocket();
    bool parseHead();
    void parseBody();
};

// Owns an exchange from a coroutine frame: dropping it aborts the connection and deletes the
// object later, so a socket signal still on the stack never touches freed memory.
struct HttpExchangeDeleter {
    void operator()(HttpExchange *exchange) const;
};
using HttpExchangePtr = std::unique_ptr<HttpExchange, HttpExchangeDeleter>;

} // namespace kv
