#pragma once
#include "companion/server_control_client.h"

#include <QByteArrayList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace kv::detail {

// One control request on the shared network manager, with its own time limits: connecting until
// the request is out, the head, then (except for streams) the body. A limit that runs out aborts
// the reply and is remembered, so the failure names the right wait.
class ControlRequest : public QObject {
    Q_OBJECT
public:
    struct Setup {
        QByteArray method;
        QUrl url;
        QList<QPair<QByteArray, QByteArray>> headers;
        std::optional<QByteArray> body;
        std::chrono::milliseconds connectLimit{0};
        std::chrono::milliseconds answerLimit{0};
        bool stream = false;
        std::optional<QSslConfiguration> ssl;
        qint64 maxBody = 0; // for a whole answer (a stream's error answer too); 0: no limit
        CancellationTokenPtr cancellation;
    };

    explicit ControlRequest(Setup setup);
    ~ControlRequest() override;

    void abort();

    [[nodiscard]] bool isFinished() const { return m_finished; }
    [[nodiscard]] std::optional<int> status() const;
    [[nodiscard]] QByteArray contentType() const;
    [[nodiscard]] QByteArray takeBody();
    // True once the reply ended without a status or broke off (not when it ended cleanly).
    [[nodiscard]] bool failed() const;
    // The failure of a reply that ended without a status or broke off.
    [[nodiscard]] ServerControlException failure() const;

    struct ProgressAwaiter {
        ControlRequest *request;
        bool await_ready() const noexcept { return request->m_dirty || request->m_finished; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { request->m_waiter = handle; }
        void await_resume() const noexcept { request->m_dirty = false; }
    };
    // Resumes after the next head, body bytes or end (at once when one came since the last wait).
    [[nodiscard]] ProgressAwaiter progress() { return ProgressAwaiter{this}; }

private:
    Setup m_setup;
    QPointer<QNetworkReply> m_reply;
    QTimer m_connectTimer;
    QTimer m_answerTimer;
    ServerControlException::Limit m_limit = ServerControlException::Limit::none;
    QNetworkReply::NetworkError m_error = QNetworkReply::NoError;
    QString m_errorString;
    std::optional<int> m_status;
    QByteArray m_contentType;
    QByteArrayList m_pieces; // a whole answer, read as it comes so its size is known
    qint64 m_gathered = 0;
    CancellationToken::Remover m_stopListening;
    bool m_finished = false;
    bool m_dirty = false;
    bool m_wakePosted = false;
    std::coroutine_handle<> m_waiter;

    void onMetaData();
    void onFinished();
    void limitReached(ServerControlException::Limit limit);
    void readSome();
    [[nodiscard]] bool gathersBody() const;
    void wake();
};

struct ControlRequestDeleter {
    void operator()(ControlRequest *request) const
    {
        request->abort();
        request->deleteLater();
    }
};
using ControlRequestPtr = std::unique_ptr<ControlRequest, ControlRequestDeleter>;

} // namespace kv::detail
